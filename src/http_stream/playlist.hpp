#pragma once
// M3U playlists whose entries are stream links back to this server, for one
// torrent or the whole library.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "http_torrents/status_records.hpp"
#include "mux/http_message.hpp"

namespace corvanta::http_stream {

inline constexpr std::string_view kM3uContentType = "audio/x-mpegurl; charset=utf-8";

// "http" or "https" (TLS), "://", then the first usable of: the Host header,
// the authority of the request (the absolute-form target's, else the
// HTTP/2 :authority), "127.0.0.1:" + the listening port. Only a plain
// host[:port] is usable, so nothing a client sends can bend the links into
// another URL.
std::string public_base_url(const mux::Headers& headers, std::string_view target,
                            std::string_view authority, bool tls, std::uint16_t listen_port);
std::string public_base_url(const mux::Request& req, std::uint16_t listen_port);

// A host name, IPv4 address or bracketed IPv6 address, with an optional
// numeric port.
bool is_plain_authority(std::string_view text);

// Every byte but the ASCII letters and digits as %XX (upper-case hex).
std::string percent_encode_all(std::string_view text);

// Appends "#EXTINF:-1,<display>" and the stream URL of every file.
void playlist_entries(std::vector<std::string>& lines, std::string_view base,
                      const http_torrents::TorrentStatusDto& torrent);
std::string playlist_for(std::string_view base, const http_torrents::TorrentStatusDto& torrent);
std::string playlist_all(std::string_view base,
                         const std::vector<http_torrents::TorrentStatusDto>& torrents);

// GET "/playlist?hash=...": one torrent, held or stored.
boost::asio::awaitable<mux::Response> playlist_handler(SharedAppState app, mux::Request req);
// GET "/playlistall/all.m3u": the whole library.
boost::asio::awaitable<mux::Response> playlist_all_handler(SharedAppState app, mux::Request req);

// The answer for a built playlist.
mux::Response playlist_response(std::string body);

}  // namespace corvanta::http_stream
