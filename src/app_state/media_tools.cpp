/*
 * Finds a media tool by building an ordered list of directories and testing each for an executable
 * file. locate_ffmpeg_tool gathers the inputs from the process, locate_tool puts them in order,
 * and find_tool_executable takes the first match, so an earlier directory hides later ones.
 */
#include "app_state/media_tools.hpp"

#include "lib/white_space.hpp"
#include "platform/platform.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvanta {

namespace fs = std::filesystem;

std::string tool_file_name(std::string_view tool) {
#ifdef _WIN32
  return std::string(tool) + ".exe";
#else
  return std::string(tool);
#endif
}

namespace {
bool is_executable_file(const fs::path& file) {
  // With the error_code overload a missing or unreadable path gives false instead of an exception,
  // and the search goes on.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
#ifdef _WIN32
  return true;
#else
  return ::access(file.c_str(), X_OK) == 0;
#endif
}

std::vector<fs::path> split_path_list(std::string_view list) {
#ifdef _WIN32
  constexpr char kSep = ';';
#else
  constexpr char kSep = ':';
#endif
  std::vector<fs::path> dirs;
  std::size_t start = 0;
  // With ':' as separator, "/a::/b" gives "/a" and "/b"; start then stands one past the size,
  // which ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(kSep, start);
    if (end == std::string_view::npos) end = list.size();
    // Empty entries mean the working directory: skipped like every relative one.
    if (end > start) dirs.emplace_back(std::string(list.substr(start, end - start)));
    start = end + 1;
  }
  return dirs;
}
}  // namespace

fs::path find_tool_executable(const std::vector<fs::path>& dirs, std::string_view tool) {
  std::string name = tool_file_name(tool);
  for (const auto& dir : dirs) {
    if (dir.empty() || !dir.is_absolute()) continue;
    fs::path candidate = dir / name;
    // lexically_normal works on the text alone: "/opt/x/../bin/ffmpeg" comes back as
    // "/opt/bin/ffmpeg", and symbolic links are not resolved.
    if (is_executable_file(candidate)) return candidate.lexically_normal();
  }
  return fs::path(name);
}

fs::path locate_tool(const ToolSearch& search, std::string_view tool) {
  std::vector<fs::path> dirs;
  if (search.executable_dir) dirs.push_back(*search.executable_dir);
  // The two tool directories are alternatives: with a configured one, the environment's is not
  // searched even if the tool is missing there. An empty configured path counts as unset.
  if (search.configured_dir && !search.configured_dir->empty()) {
    dirs.push_back(*search.configured_dir);
  } else if (search.env_tool_dir) {
    std::string_view trimmed = trim_white_space(*search.env_tool_dir);
    if (!trimmed.empty()) dirs.emplace_back(std::string(trimmed));
  }
  if (search.path_env) {
    for (auto& d : split_path_list(*search.path_env)) dirs.push_back(std::move(d));
  }
  return find_tool_executable(dirs, tool);
}

fs::path locate_ffmpeg_tool(const std::optional<fs::path>& configured_dir, std::string_view tool) {
  ToolSearch search;
  search.executable_dir = platform::executable_dir();
  search.configured_dir = configured_dir;
  search.env_tool_dir = platform::env("CORVANTA_FFMPEG_DIR");
  search.path_env = platform::env("PATH");
  return locate_tool(search, tool);
}

}  // namespace corvanta
