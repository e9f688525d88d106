#pragma once
// URLs shown to a client lose what would let someone else use them: the
// password of the userinfo and key-like query values.
#include <string>
#include <string_view>

namespace corvanta::http_torrents {

// Blanks the userinfo password and the values of the query parameters
// apikey, api_key, key, token and passkey (names compared ASCII
// case-insensitively after percent-decoding). Everything else, including
// text that is not a URL at all, is kept as it is.
std::string redact_url_secrets(std::string_view url);

}  // namespace corvanta::http_torrents
