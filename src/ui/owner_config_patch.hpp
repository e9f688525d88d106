#pragma once
// The owner configuration request: a JSON object of changes, validated
// member by member in a fixed order; the first fault ends validation.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace corvanta::ui {

// Members carry the settings record's key names; only present ones are stored.
struct OwnerConfigPatch {
  std::optional<std::string> jackettUrl;
  std::optional<std::string> prowlarrUrl;
  std::optional<std::string> jackettKey;
  std::optional<std::string> prowlarrKey;
  std::optional<std::string> authUsername;
  std::optional<std::string> authPassword;
  std::optional<bool> authPasswordOverridden;
  std::optional<std::int64_t> CacheSize;
  std::optional<std::int64_t> ReaderReadAhead;
  std::optional<std::int64_t> DownloadRateLimit;
  std::optional<std::int64_t> UploadRateLimit;
  std::optional<std::int64_t> ConnectionsLimit;
  std::optional<std::string> networkMode;
  std::optional<std::string> coordinatorUrl;
  std::optional<std::string> directDomain;
  std::optional<std::string> customUrl;
  std::optional<std::string> httpsVia;
  std::optional<std::string> tlsCertFile;
  std::optional<std::string> tlsKeyFile;
  std::optional<std::uint16_t> listenPort;
  bool operator==(const OwnerConfigPatch&) const = default;
};

// The validated patch, or the message of the first fault.
Result<OwnerConfigPatch, std::string> apply_owner_config_patch(const nlohmann::json& body);

// Exactly the present members, in declared order.
nlohmann::ordered_json patch_to_json(const OwnerConfigPatch& patch);

}  // namespace corvanta::ui
