#pragma once
// The effective search sources: the environment's indexer, the built-in
// Jackett and Prowlarr settings and the owner's own sources, rebuilt from
// the configuration and the settings on every use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/server_config.hpp"
#include "db/settings.hpp"
#include "net_guard/url.hpp"

namespace corvanta::search {

struct SearchSource {
  std::string id;
  std::string name;
  std::string kind;
  std::string url;
  std::string origin;
  std::optional<std::string> apiKey;  // never empty; never shown or logged
  bool enabled = true;
};

inline constexpr std::string_view kEnvSourceId = "env";
inline constexpr std::string_view kJackettId = "jackett";
inline constexpr std::string_view kProwlarrId = "prowlarr";

std::vector<SearchSource> list_search_sources(const ServerConfig& config, const CorvantaSettings& settings);

// Origins (scheme, host, port) of the enabled sources, without repeats, in
// first-seen order: a source the owner switched off grants no reach into
// the local network.
std::vector<net_guard::UrlOrigin> trusted_source_hosts(const std::vector<SearchSource>& sources);

// The form two source URLs are compared in; none for a blank text or a
// URL that is not http or https.
std::optional<std::string> canonical_source_url(std::string_view url);

// The id under which the owner's list shows a stored element that cannot be
// read, and under which removing it drops it: its stored id when that is a
// non-blank text, else "unreadable-N" (N its place in the stored list, from 1).
std::string unreadable_source_id(const UnreadableSearchSource& source);

// The owner panel's view of one source: its URL without userinfo password
// or key values, and whether it has a key.
nlohmann::ordered_json public_source_view(const SearchSource& source);
// An unreadable element: what of it can be shown, disabled, with
// "unreadable" true and the fault.
nlohmann::ordered_json unreadable_source_view(const UnreadableSearchSource& source);
// Every listed source, then the unreadable stored elements.
nlohmann::ordered_json public_sources(const ServerConfig& config, const CorvantaSettings& settings);

// {"ok"?, "sources", "disabledSourceIds"}.
nlohmann::ordered_json sources_response(const ServerConfig& config, const CorvantaSettings& settings,
                                        bool with_ok);

}  // namespace corvanta::search
