/*
 * Builds M3U text whose links lead back to this server under the address the client used. The
 * handlers fetch torrent status, work out a base URL from the request, and append two lines per
 * file before joining them into the response body. Host text from the request is checked before it
 * enters a link, and names and hashes are percent-encoded. A failed status lookup is answered as
 * an API error instead of a playlist.
 */
#include "http_stream/playlist.hpp"

#include <charconv>

#include "http_stream/stream_handlers.hpp"
#include "http_torrents/status_assembly.hpp"
#include "lib/percent.hpp"

namespace corvanta::http_stream {
namespace {

// The unsigned type matters: bytes from 0x80 up would be negative in a signed char. Space and DEL
// are refused as well.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "80a" fails, as does "65536"; "0" passes. from_chars takes
  // no sign for an unsigned value.
  return ec == std::errc() && p == text.data() + text.size() && v <= 65535;
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Checks characters only, not how the groups are arranged. The dot allows an IPv4 tail.
bool is_v6_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// The authority of an absolute-form target ("http://host:port/path").
std::string_view target_authority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.starts_with("/")) return {};
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string file_name_of(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // A path that is empty or ends in a separator has no name, and the link still needs a last path
  // segment.
  if (name.empty()) return "stream";
  return std::string(name);
}

std::string display_text(std::string_view title, std::string_view file_name) {
  std::string out;
  if (!title.empty()) {
    out += title;
    out += " \xE2\x80\x94 ";  // space, EM DASH, space
  }
  out += file_name;
  // The playlist is read line by line, so a line break inside a torrent's title or file name would
  // start a line of its own.
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

bool is_plain_authority(std::string_view text) {
  if (text.empty() || !is_visible_ascii(text)) return false;
  std::string_view host = text;
  std::string_view port;
  bool has_port = false;
  if (text.front() == '[') {
    const auto close = text.find(']');
    // In "[]" the closing bracket is at position 1, so anything below 2 means an empty address.
    if (close == std::string_view::npos || close < 2) return false;
    for (unsigned char c : text.substr(1, close - 1))
      if (!is_v6_char(c)) return false;
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // Splits at the first colon: "host:80:90" leaves "80:90" as the port, which is refused, and so
    // is an IPv6 address without brackets. "host:" fails too, as its port is empty.
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      has_port = true;
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (unsigned char c : host)
      if (!is_name_char(c)) return false;
  }
  return !has_port || is_port(port);
}

std::string percent_encode_all(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, three characters per byte.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half comes first: "." is 0x2E, giving 2 and 14, so "%2E". The unsigned byte keeps
      // both indexes within 0 to 15.
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string public_base_url(const mux::Headers& headers, std::string_view target,
                            std::string_view authority, bool tls, std::uint16_t listen_port) {
  std::string base = tls ? "https://" : "http://";
  // A missing or refused Host header is not an error; the next source is tried.
  if (const std::string* host = headers.get("host"); host && is_plain_authority(*host)) {
    base += *host;
    return base;
  }
  std::string_view uri = target_authority(target);
  // The request's authority stands in only when the target has none. A target authority that is
  // present but refused goes straight to the loopback fallback.
  if (uri.empty()) uri = authority;
  if (is_plain_authority(uri)) {
    base += uri;
    return base;
  }
  base += "127.0.0.1:";
  base += std::to_string(listen_port);
  return base;
}

std::string public_base_url(const mux::Request& req, std::uint16_t listen_port) {
  const auto* tls = req.ext.get<mux::IsTls>();
  // HTTP/1.1 copies the Host header into the authority; only HTTP/2 has one
  // of its own.
  std::string_view authority = req.version >= 20 ? std::string_view(req.authority) : std::string_view();
  return public_base_url(req.headers, req.target, authority, tls && tls->value, listen_port);
}

void playlist_entries(std::vector<std::string>& lines, std::string_view base,
                      const http_torrents::TorrentStatusDto& torrent) {
  // The info line must directly precede its URL. For hash "ab12", file id 2 and name "a.mkv", the
  // URL is the base plus "/stream/a%2Emkv?link=ab12&index=2&play"; the hash and id select the
  // file, and a length of -1 means unknown.
  for (const auto& file : torrent.file_stats) {
    const std::string name = file_name_of(file.path);
    lines.push_back("#EXTINF:-1," + display_text(torrent.title, name));
    std::string url(base);
    url += "/stream/";
    url += percent_encode_all(name);
    url += "?link=";
    url += percent_encode_all(torrent.hash);
    url += "&index=";
    url += std::to_string(file.id);
    url += "&play";
    lines.push_back(std::move(url));
  }
}

std::string playlist_for(std::string_view base, const http_torrents::TorrentStatusDto& torrent) {
  std::vector<std::string> lines{"#EXTM3U"};
  playlist_entries(lines, base, torrent);
  return join_lines(lines);
}

std::string playlist_all(std::string_view base,
                         const std::vector<http_torrents::TorrentStatusDto>& torrents) {
  // The header line appears once, however many torrents follow; an empty library gives just that
  // line.
  std::vector<std::string> lines{"#EXTM3U"};
  for (const auto& t : torrents) playlist_entries(lines, base, t);
  return join_lines(lines);
}

mux::Response playlist_response(std::string body) {
  mux::Response r;
  r.status = 200;
  r.headers.add("content-type", std::string(kM3uContentType));
  r.body.bytes = std::move(body);
  return r;
}

// The app and the request are taken by value, so they live in the coroutine frame and can still be
// used after the co_await.
boost::asio::awaitable<mux::Response> playlist_handler(SharedAppState app, mux::Request req) {
  std::string hash;
  // The first "hash" pair wins. Without one the lookup runs with an empty hash, and its result
  // decides the answer.
  for (auto& [name, value] : form_pairs(req.query())) {
    if (name == "hash") {
      hash = std::move(value);
      break;
    }
  }
  auto status = co_await http_torrents::torrent_status(app->ops, std::move(hash));
  if (!status) co_return api_error_answer(std::move(status).error());
  co_return playlist_response(playlist_for(public_base_url(req, app->listen_port), *status));
}

boost::asio::awaitable<mux::Response> playlist_all_handler(SharedAppState app, mux::Request req) {
  auto all = co_await http_torrents::list_torrent_statuses(app->ops);
  if (!all) co_return api_error_answer(std::move(all).error());
  co_return playlist_response(playlist_all(public_base_url(req, app->listen_port), *all));
}

}  // namespace corvanta::http_stream
