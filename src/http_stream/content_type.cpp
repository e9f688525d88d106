/*
 * Maps a file path to a content type by cutting out the name, then its extension, and looking that
 * up in a small table.
 */
#include "http_stream/content_type.hpp"

#include <string>

#include "lib/white_space.hpp"

namespace corvanta::http_stream {
namespace {

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Extensions must be lower case here, as they are compared with a lower-cased one.
constexpr TypeRow kTypes[] = {
    {"mkv", "video/x-matroska"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"avi", "video/x-msvideo"},
    {"ts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"flac", "audio/flac"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"srt", "text/plain; charset=utf-8"},
    {"vtt", "text/vtt; charset=utf-8"},
    {"avif", "image/avif"},
    {"css", "text/css; charset=utf-8"},
    {"gif", "image/gif"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"webp", "image/webp"},
};

}  // namespace

std::string_view content_type_for(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto sep = path.find_last_of("/\\");
  // The name is cut off first so that a dot in a folder does not count: "a.mp4/readme" gets the
  // default, while "a.b/Film.MKV" gives "mkv".
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kDefault;
  // A name ending in a dot gives an empty extension, which matches no row and falls to the
  // default.
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& row : kTypes)
    if (row.extension == ext) return row.type;
  return kDefault;
}

}  // namespace corvanta::http_stream
