#pragma once
// The content type of a torrent file, by the extension of its name.
#include <string_view>

namespace corvanta::http_stream {

// The extension is what follows the last "." of the name after the last "/"
// or "\", in any case; unknown or none gives "application/octet-stream".
std::string_view content_type_for(std::string_view path);

}  // namespace corvanta::http_stream
