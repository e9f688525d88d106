#pragma once
// The legacy settings request's records: the patch it reads and the
// redacted settings view it answers with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/settings.hpp"
#include "lib/result.hpp"

namespace corvanta::http_torrents {

// The nine settings the legacy API may change; absent members change nothing.
struct MarrowgateSettingsPatch {
  std::optional<std::string> FriendlyName;
  std::optional<std::int64_t> CacheSize;
  std::optional<std::int64_t> ReaderReadAhead;
  std::optional<std::int64_t> DownloadRateLimit;
  std::optional<std::int64_t> UploadRateLimit;
  std::optional<std::int64_t> RetrackersMode;
  std::optional<bool> EnableRutorSearch;
  std::optional<std::int64_t> ConnectionsLimit;
  std::optional<std::int64_t> TorrentDisconnectTimeout;
  bool operator==(const MarrowgateSettingsPatch&) const = default;
};

// An object key by key (unknown keys skipped, null leaves a member absent),
// or an array of exactly nine elements by position; types are strict.
// The error is the reader's message.
Result<MarrowgateSettingsPatch> settings_patch_from_json(nlohmann::json value);
// The same from request text; a key given twice in one object is an error.
Result<MarrowgateSettingsPatch> settings_patch_from_text(std::string_view text);
// Exactly the present members, in declared order.
nlohmann::ordered_json settings_patch_to_json(const MarrowgateSettingsPatch& patch);

// A custom search source without its key.
struct RedactedCustomSourceDto {
  std::string id;
  std::string name;
  std::string kind;
  std::string url;
  bool enabled = true;
  std::string origin;
};

// The settings record without the owner password, its override flag and the
// indexer keys; shown URLs have their secrets blanked.
struct RedactedSettingsDto {
  std::int64_t CacheSize = 0;
  std::int64_t ReaderReadAhead = 0;
  std::int64_t PreloadCache = 0;
  bool UseDisk = false;
  std::string TorrentsSavePath;
  bool RemoveCacheOnDrop = false;
  bool ForceEncrypt = false;
  std::int64_t RetrackersMode = 0;
  std::int64_t TorrentDisconnectTimeout = 0;
  bool EnableDebug = false;
  bool EnableDLNA = false;
  bool EnableRutorSearch = false;
  std::string FriendlyName;
  std::int64_t DownloadRateLimit = 0;
  std::int64_t UploadRateLimit = 0;
  std::int64_t ConnectionsLimit = 0;
  std::int64_t PeersListenPort = 0;
  std::string authUsername;
  std::string jackettUrl;
  std::string prowlarrUrl;
  std::vector<RedactedCustomSourceDto> customSources;
  std::vector<std::string> disabledSourceIds;
  std::string networkMode;
  std::string coordinatorUrl;
  std::string directDomain;
  std::string customUrl;
  std::string httpsVia;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::uint16_t listenPort = 0;
};

RedactedCustomSourceDto redact_custom_source(const CustomSearchSource& source);
RedactedSettingsDto settings_view(const CorvantaSettings& settings);

nlohmann::ordered_json to_json(const RedactedCustomSourceDto& source);
nlohmann::ordered_json to_json(const RedactedSettingsDto& view);

}  // namespace corvanta::http_torrents
