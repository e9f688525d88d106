#pragma once
// The owner's changes to the search sources: the validated input of one
// added or edited source, and the patch of settings keys a request makes.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/server_config.hpp"
#include "db/settings.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::search {

struct SourceInput {
  std::string name;
  std::string kind;
  std::string url;  // trimmed, as typed
  std::optional<std::string> id;
  std::optional<std::string> apiKey;
  bool clearApiKey = false;
};

Result<SourceInput, ApiError> parse_source_input(const nlohmann::json& object);

// "custom-N" with the smallest N >= 1 no custom source uses, readable or not.
std::string next_custom_source_id(const CorvantaSettings& settings);

// Applies addSource, updateSource, removeSourceId and disabledSourceIds in
// that order to `settings` and collects the changed top-level keys into
// `patch`. Any error ends it; the caller then saves nothing.
Status<ApiError> apply_sources_patch(const ServerConfig& config, CorvantaSettings& settings,
                                     const nlohmann::json& request, nlohmann::json& patch);

}  // namespace corvanta::search
