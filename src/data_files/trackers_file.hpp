#pragma once
// "trackers.txt" in the data directory: the extra announce URLs the engine
// adds to torrents, kept in step with the owner's RetrackersMode. A file
// whose text starts with "# corvanta " is the service's own and follows the
// setting; any other text is the owner's and is never touched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta {

// The built-in public UDP trackers, in their fixed order.
std::span<const std::string_view> default_tracker_urls();

// "# corvanta default trackers" and the URLs, one per line.
std::string default_trackers_text();
// "# corvanta trackers disabled" alone.
std::string disabled_trackers_text();
// The text wanted for a RetrackersMode: disabled for 0, the default list otherwise.
std::string wanted_trackers_text(std::int64_t retrackers_mode);

// The path to hand the engine, or none. `engine_trackers_file` is the value
// of ENGINE_TRACKERS_FILE: when set and not blank the engine reads that file
// itself and nothing is prepared.
std::optional<std::filesystem::path> prepare_trackers_file(
    const std::filesystem::path& data_dir, std::int64_t retrackers_mode,
    const std::optional<std::string>& engine_trackers_file);
// As above with this process's ENGINE_TRACKERS_FILE.
std::optional<std::filesystem::path> prepare_trackers_file(const std::filesystem::path& data_dir,
                                                           std::int64_t retrackers_mode);

}  // namespace corvanta
