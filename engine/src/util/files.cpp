/*
 * Reads a whole file into a string behind a size check, and replaces a file by way of a temporary
 * one beside it; file errors come back as return values.
 */
#include "util/files.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace cv::engine {

namespace fs = std::filesystem;

FileRead read_whole_file(const std::string& path, std::string& out, std::uintmax_t limit) {
  out.clear();
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    // The error code can be set even for a plain absent file, so that one code is told apart; a
    // denied permission, for example, gives unreadable.
    return ec && ec != std::errc::no_such_file_or_directory ? FileRead::unreadable
                                                            : FileRead::missing;
  }
  if (!fs::is_regular_file(status)) return FileRead::unreadable;
  const auto size = fs::file_size(path, ec);
  if (ec || size > limit) return FileRead::unreadable;
  std::ifstream in(path, std::ios::binary);
  if (!in) return FileRead::unreadable;
  out.resize(static_cast<std::size_t>(size));
  in.read(out.data(), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken reads short; clearing drops the zero bytes resize
  // left at the end.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    out.clear();
    return FileRead::unreadable;
  }
  return FileRead::ok;
}

bool atomic_write(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    if (!file) {
      file.close();
      fs::remove(tmp, ec);
      return false;
    }
  }
  // The inner scope has closed the stream by now. If the rename fails, the target keeps its old
  // content.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace cv::engine
