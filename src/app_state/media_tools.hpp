#pragma once
// Finding ffprobe and ffmpeg once at start: beside the program first, then
// in the configured tool directory (or CORVANTA_FFMPEG_DIR), then on PATH.
// Only absolute directories are searched, never the working directory, and
// the result is an absolute path. A tool found nowhere keeps its bare name,
// so starting it fails later with a clear error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// The tool's file name: "ffmpeg.exe" on Windows, "ffmpeg" elsewhere.
std::string tool_file_name(std::string_view tool);

// The first directory (absolute ones only, in order) holding an executable
// regular file of the tool's name; else the bare file name.
std::filesystem::path find_tool_executable(const std::vector<std::filesystem::path>& dirs,
                                           std::string_view tool);

struct ToolSearch {
  std::optional<std::filesystem::path> executable_dir;
  // The tool directory of the configuration; when unset, env_tool_dir.
  std::optional<std::filesystem::path> configured_dir;
  std::optional<std::string> env_tool_dir;  // CORVANTA_FFMPEG_DIR, raw
  std::optional<std::string> path_env;      // PATH, raw
};

std::filesystem::path locate_tool(const ToolSearch& search, std::string_view tool);

// locate_tool with this process's executable directory and environment.
std::filesystem::path locate_ffmpeg_tool(const std::optional<std::filesystem::path>& configured_dir,
                                         std::string_view tool);

}  // namespace corvanta
