/*
 * Merges the configured indexer, the two built-in settings and the owner's entries into one list
 * of SearchSource values, derives origins and comparable URLs from sources, and renders JSON for
 * the owner panel. list_search_sources reads configuration and settings; the views and
 * trusted_source_hosts work on what it returns. Stored elements that could not be read stay out of
 * that list and join only in public_sources, so they are shown without counting as sources. In the
 * JSON an API key appears just as a yes or no, and URLs are redacted first.
 */
#include "search/sources.hpp"

#include <algorithm>
#include <set>

#include "http_torrents/url_redaction.hpp"
#include "lib/json_reader.hpp"
#include "lib/white_space.hpp"
#include "search/url_edit.hpp"

namespace corvanta::search {
namespace {

// Returns a copy, since callers pass the result of value_or, a temporary that is gone once the
// call is done.
std::optional<std::string> non_empty_trimmed(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::vector<SearchSource> list_search_sources(const ServerConfig& config, const CorvantaSettings& settings) {
  const std::set<std::string> disabled(settings.disabledSourceIds.begin(), settings.disabledSourceIds.end());
  std::vector<SearchSource> out;
  if (auto url = non_empty_trimmed(config.indexer_url.value_or(""))) {
    out.push_back({std::string(kEnvSourceId), "Default Indexer", "auto", *url, "env",
                   non_empty_trimmed(config.indexer_key.value_or("")), !disabled.contains("env")});
  }
  struct Builtin {
    std::string_view id, name;
    const std::string& url;
    const std::string& key;
  };
  for (const Builtin& b : {Builtin{kJackettId, "Jackett", settings.jackettUrl, settings.jackettKey},
                           Builtin{kProwlarrId, "Prowlarr", settings.prowlarrUrl, settings.prowlarrKey}}) {
    auto url = non_empty_trimmed(b.url);
    // A built-in counts as present once it has a URL; blanking the URL is how it is removed.
    if (!url) continue;
    out.push_back({std::string(b.id), std::string(b.name), std::string(b.id), *url, "owner",
                   non_empty_trimmed(b.key), !disabled.contains(std::string(b.id))});
  }
  for (const CustomSearchSource& c : settings.customSources) {
    if (trim_white_space(c.url).empty()) continue;
    std::string kind(trim_white_space(c.kind));
    if (kind.empty()) kind = "auto";
    // Two switches apply, the entry's own flag and the list of disabled ids, and either one turns
    // the source off. The URL is passed on as stored, untrimmed, unlike those above.
    out.push_back({c.id, c.name, std::move(kind), c.url, c.origin,
                   c.apiKey ? non_empty_trimmed(*c.apiKey) : std::nullopt,
                   c.enabled && !disabled.contains(c.id)});
  }
  return out;
}

std::vector<net_guard::UrlOrigin> trusted_source_hosts(const std::vector<SearchSource>& sources) {
  std::vector<net_guard::UrlOrigin> out;
  for (const SearchSource& s : sources) {
    if (!s.enabled) continue;
    const std::string_view trimmed = trim_white_space(s.url);
    if (trimmed.empty()) continue;
    auto url = net_guard::Url::parse(with_http_scheme(trimmed));
    if (!url) continue;
    auto origin = net_guard::url_origin(*url);
    if (!origin || origin->port == 0) continue;
    if (std::find(out.begin(), out.end(), *origin) == out.end()) out.push_back(std::move(*origin));
  }
  return out;
}

std::optional<std::string> canonical_source_url(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  auto url = EditableUrl::parse(with_http_scheme(trimmed));
  if (!url) return std::nullopt;
  url->clear_fragment();
  // Stripping the path reaches a slash in front of a query, which the strip of the whole text
  // below would miss: "/api/?a=1" becomes "/api?a=1". Dropping the fragment first keeps it from
  // hiding a slash at the end of the text.
  url->set_path(strip_trailing_slashes(url->path()));
  return strip_trailing_slashes(url->text());
}

nlohmann::ordered_json public_source_view(const SearchSource& s) {
  nlohmann::ordered_json v;
  v["id"] = s.id;
  v["name"] = s.name;
  v["kind"] = s.kind;
  v["url"] = http_torrents::redact_url_secrets(s.url);
  v["enabled"] = s.enabled;
  v["origin"] = s.origin;
  v["hasKey"] = s.apiKey.has_value();
  return v;
}

namespace {
// A stored element that cannot be read shows its fallbacks.
nlohmann::json stored_element(std::string_view stored) {
  auto read = read_json(stored);
  // Unreadable text gives a JSON null, which fails the is_object tests of the callers.
  return read ? std::move(*read) : nlohmann::json();
}
}  // namespace

std::string unreadable_source_id(const UnreadableSearchSource& source) {
  const auto element = stored_element(source.stored);
  if (element.is_object()) {
    // The type is checked before get_ref, which throws on a value that is not a string. A missing,
    // non-text or blank id falls through to the place number: position 0 gives "unreadable-1".
    if (auto it = element.find("id"); it != element.end() && it->is_string() &&
                                      !trim_white_space(it->get_ref<const std::string&>()).empty())
      return it->get<std::string>();
  }
  return "unreadable-" + std::to_string(source.position + 1);
}

nlohmann::ordered_json unreadable_source_view(const UnreadableSearchSource& source) {
  const auto element = stored_element(source.stored);
  // A member of the wrong type counts as missing, so a half-broken element still shows what it
  // has.
  auto text_of = [&](const char* key, std::string fallback) {
    if (element.is_object())
      if (auto it = element.find(key); it != element.end() && it->is_string()) return it->get<std::string>();
    return fallback;
  };
  bool has_key = false;
  if (element.is_object())
    if (auto it = element.find("apiKey"); it != element.end() && it->is_string())
      has_key = !trim_white_space(it->get_ref<const std::string&>()).empty();
  nlohmann::ordered_json v;
  v["id"] = unreadable_source_id(source);
  v["name"] = text_of("name", "");
  v["kind"] = text_of("kind", "");
  v["url"] = http_torrents::redact_url_secrets(text_of("url", ""));
  // Shown as off whatever the element says, since it takes no part in list_search_sources.
  v["enabled"] = false;
  v["origin"] = text_of("origin", "owner");
  v["hasKey"] = has_key;
  v["unreadable"] = true;
  v["fault"] = source.fault;
  return v;
}

nlohmann::ordered_json public_sources(const ServerConfig& config, const CorvantaSettings& settings) {
  auto list = nlohmann::ordered_json::array();
  for (const SearchSource& s : list_search_sources(config, settings)) list.push_back(public_source_view(s));
  for (const UnreadableSearchSource& u : settings.unreadableSources) list.push_back(unreadable_source_view(u));
  return list;
}

nlohmann::ordered_json sources_response(const ServerConfig& config, const CorvantaSettings& settings,
                                        bool with_ok) {
  nlohmann::ordered_json out;
  // ordered_json keeps insertion order, so "ok" comes first when asked for.
  if (with_ok) out["ok"] = true;
  out["sources"] = public_sources(config, settings);
  out["disabledSourceIds"] = settings.disabledSourceIds;
  return out;
}

}  // namespace corvanta::search
