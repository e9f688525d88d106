#pragma once
// The owner's stored settings record: 34 keys with their defaults, read
// strictly from JSON and written in declared member order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace corvanta {

// A search source the owner added; written as id, name, kind, url, apiKey
// (null when absent), enabled, origin.
struct CustomSearchSource {
  std::string id;
  std::string name;
  std::string kind;
  std::string url;
  std::optional<std::string> apiKey;
  bool enabled = true;
  std::string origin;
  bool operator==(const CustomSearchSource&) const = default;
};

// A stored element of customSources that cannot be read as a source. It is
// kept as it was stored and written back in its place on every save, so that
// what the owner entered is never lost; only the owner's removal drops it.
struct UnreadableSearchSource {
  std::size_t position = 0;  // index in the stored customSources array
  std::string stored;        // the element's compact JSON, members in stored order
  std::string fault;         // why it cannot be read; names no stored value
  bool operator==(const UnreadableSearchSource&) const = default;
};

// Members carry the record's JSON key names, in their fixed order.
struct CorvantaSettings {
  std::int64_t CacheSize = 536870912;
  std::int64_t ReaderReadAhead = 95;
  std::int64_t PreloadCache = 50;
  bool UseDisk = false;
  std::string TorrentsSavePath;
  bool RemoveCacheOnDrop = false;
  bool ForceEncrypt = false;
  std::int64_t RetrackersMode = 1;
  std::int64_t TorrentDisconnectTimeout = 30;
  bool EnableDebug = false;
  bool EnableDLNA = false;
  bool EnableRutorSearch = true;
  std::string FriendlyName = "corvanta";
  std::int64_t DownloadRateLimit = 0;
  std::int64_t UploadRateLimit = 625;
  std::int64_t ConnectionsLimit = 100;
  std::int64_t PeersListenPort = 6882;
  std::string authUsername = "admin";
  // The owner password's salted verifier (see db/owner_password.hpp), never
  // the password itself; empty when no password is set.
  std::string authPassword;
  bool authPasswordOverridden = false;
  std::string jackettUrl;
  std::string jackettKey;
  std::string prowlarrUrl;
  std::string prowlarrKey;
  std::vector<CustomSearchSource> customSources;
  std::vector<std::string> disabledSourceIds;
  std::string networkMode;
  std::string coordinatorUrl;
  std::string directDomain;
  std::string customUrl;
  std::string httpsVia;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::uint16_t listenPort = 0;
  // Not a key of its own: the customSources elements that cannot be read.
  std::vector<UnreadableSearchSource> unreadableSources;
  bool operator==(const CorvantaSettings&) const = default;
};

inline constexpr std::size_t kSettingsKeyCount = 34;

CorvantaSettings settings_defaults();

// Reading: an object key by key (unknown keys skipped, missing keys default,
// duplicates an error), or an array by position; types are strict.
Result<CorvantaSettings> settings_from_json(const nlohmann::json& value);
// As above from text; nothing but white space may follow the value.
Result<CorvantaSettings> settings_from_text(std::string_view text);

// All 34 keys in declared order.
nlohmann::ordered_json settings_to_json(const CorvantaSettings& settings);
// Compact text of settings_to_json.
std::string settings_to_text(const CorvantaSettings& settings);

nlohmann::ordered_json custom_source_to_json(const CustomSearchSource& source);
// The customSources array: the readable sources in order with the unreadable
// elements back at their stored positions.
nlohmann::ordered_json custom_sources_to_json(const CorvantaSettings& settings);

// After a save read `next` back from a merged JSON value: its unreadable
// elements that equal one of `stored` get that one's stored text again
// (JSON objects lose their member order on the way).
void keep_stored_forms(CorvantaSettings& next, const CorvantaSettings& stored);

}  // namespace corvanta
