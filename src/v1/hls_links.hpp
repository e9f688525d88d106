#pragma once
// Signed HLS master links: a player holding one may fetch the playlists and
// segments of that one file until the link expires, without a device token,
// for as long as the device the link was issued to stays paired.
//   <origin>/api/v1/hls/<hash>/<file_spec>/master.m3u8?exp=<unix s>&device=<id>&sig=<43 chars>
// sig = unpadded URL-safe base64 of
//   HMAC-SHA256(key, "v1hls2:" hash ":" device ":" file_spec "." exp),
// so the hash, the device, the file and the expiry are all bound to the
// signature. Device ids hold no ":", which keeps the message unambiguous.
// Also here: which file of a torrent a file_spec names.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/torrent_types.hpp"

namespace corvanta::v1 {

using LinkKey = std::array<std::uint8_t, 32>;

inline constexpr std::int64_t kLinkLifetimeSecs = 21600;

struct HlsLinkSigner {
  std::string origin;  // scheme and host, no trailing "/"
  LinkKey key{};
  std::int64_t exp = 0;
  std::string device_id;  // the device the links are issued to
};

// Letters, digits, "-" and "_", 1 to 64 of them: the form of the device ids
// the server issues.
bool is_link_device_id(std::string_view id);
// "v1hls2:" + hash + ":" + device_id + ":" + file_spec
std::string hls_link_message(std::string_view hash, std::string_view device_id, std::string_view file_spec);
// The 43-character signature of `message` expiring at `exp`.
std::string hls_link_signature(const LinkKey& key, std::string_view message, std::int64_t exp);
// The master playlist URL of `file_spec` of the canonical `hash`.
std::string signed_master_url(const HlsLinkSigner& signer, std::string_view hash, std::string_view file_spec);
// Valid only for a positive `exp` still ahead of `now_ms` and a signature
// equal to the expected one (compared in constant time).
bool verify_hls_link(const LinkKey& key, std::string_view message, std::int64_t exp, std::string_view sig,
                     std::int64_t now_ms);

// The query of a signed route request; a repeated key keeps its last value.
struct HlsLinkQuery {
  std::optional<std::int64_t> exp;  // absent unless an integer
  std::string sig;
  std::string device;  // empty when missing
  std::uint32_t audio = 0;  // 0 unless an integer in range
  std::int64_t start = 0;   // 0 unless a non-negative integer
  std::optional<std::string> sid;  // letters, digits, "-", "_"; at most 32
};
HlsLinkQuery parse_hls_query(std::string_view query);

// "exp=<exp>&device=<id>&sig=<sig>", the id and the signature with every
// byte but letters and digits as %XX: the pairs every nested playlist URI
// carries on.
std::string link_query_suffix(std::int64_t exp, std::string_view device_id, std::string_view sig);

struct EpisodeSpec {
  std::optional<std::uint32_t> season;
  std::optional<std::uint32_t> episode;
};
// "s<season>e<episode>" in any case, each number counted only above 0.
EpisodeSpec parse_episode_spec(std::string_view file_spec);

// A whole number from 1 to 4294967295 without sign or blanks: a file index.
std::optional<std::uint32_t> file_spec_index(std::string_view file_spec);

// The lower-cased text after the last "." of a path, or the whole
// lower-cased path without one.
std::string file_extension_lower(std::string_view path);
// An id of at least 1 and a video extension (mkv, mp4, avi, mov, webm, ts,
// m2ts, m4v, wmv).
bool is_video_file(const TorrentFileStat& file);

// The episode's video when season and episode are given and a video's path
// names it (s01e02, s1e02, 1x02, 1x2); else the largest video (the last of
// equals); without videos the largest file with an id; none when no file
// has an id.
std::optional<TorrentFileStat> pick_source_file(const std::vector<TorrentFileStat>& files,
                                                std::optional<std::uint32_t> season,
                                                std::optional<std::uint32_t> episode);
// The 1-based index of a picked file: its id when within 1..4294967295, else 1.
std::uint32_t picked_file_index(const std::optional<TorrentFileStat>& file);

}  // namespace corvanta::v1
