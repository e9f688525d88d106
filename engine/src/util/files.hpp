#pragma once
// Whole-file reads and writes. Writes go to "<path>.tmp" and are renamed over
// the target, so a reader sees the old file or the new one, never half.
#include <cstdint>
#include <string>
#include <string_view>

namespace cv::engine {

enum class FileRead { ok, missing, unreadable };

inline constexpr std::uintmax_t kMaxWholeFile = 33554432;

// Files above `limit` bytes, directories and short reads are unreadable.
FileRead read_whole_file(const std::string& path, std::string& out,
                         std::uintmax_t limit = kMaxWholeFile);

bool atomic_write(const std::string& path, std::string_view bytes);

}  // namespace cv::engine
