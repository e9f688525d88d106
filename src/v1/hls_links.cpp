/*
 * Builds and checks signed links to HLS playlists, and works out which file of a torrent is meant.
 * signed_master_url and verify_hls_link both go through hls_link_signature, so they agree only
 * when the message was built from the same hash, device id and file_spec. parse_hls_query turns a
 * query into typed values, and link_query_suffix writes the signed pairs again for nested
 * playlists. File choice is separate: parse_episode_spec and file_spec_index read a spec, and
 * pick_source_file searches the file list. No state is kept between calls.
 */
#include "v1/hls_links.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <limits>

#include "decoder/gst_route.hpp"
#include "lib/percent.hpp"
#include "lib/white_space.hpp"
#include "v1/device_codes.hpp"

namespace corvanta::v1 {

namespace {

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "12x" gives none; a leading "-" is accepted, a "+" is not.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits out of range end here: 4294967295 parses, 4294967296 gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> positive(std::optional<std::uint32_t> v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

std::string two_digits(std::uint32_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// Largest `length` of the files `take` accepts; the last of equals.
template <class Take>
std::optional<TorrentFileStat> largest(const std::vector<TorrentFileStat>& files, Take take) {
  const TorrentFileStat* best = nullptr;
  for (const auto& f : files)
    if (take(f) && (!best || f.length >= best->length)) best = &f;
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace

bool is_link_device_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string hls_link_message(std::string_view hash, std::string_view device_id, std::string_view file_spec) {
  std::string m = "v1hls2:";
  m.append(hash);
  m.push_back(':');
  m.append(device_id);
  m.push_back(':');
  m.append(file_spec);
  return m;
}

std::string hls_link_signature(const LinkKey& key, std::string_view message, std::int64_t exp) {
  std::string input(message);
  input.push_back('.');
  input += std::to_string(exp);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
            input.size(), mac, &mac_len))
    return {};  // never equal to a received 43-character signature
  return base64url(std::span<const unsigned char>(mac, mac_len));
}

std::string signed_master_url(const HlsLinkSigner& signer, std::string_view hash, std::string_view file_spec) {
  std::string url = signer.origin;
  url += "/api/v1/hls/";
  url.append(hash);
  url.push_back('/');
  url.append(file_spec);
  url += "/master.m3u8?exp=";
  url += std::to_string(signer.exp);
  url += "&device=";
  // The id goes in unescaped, which relies on the character set that is_link_device_id admits.
  url += signer.device_id;
  url += "&sig=";
  url += hls_link_signature(signer.key, hls_link_message(hash, signer.device_id, file_spec), signer.exp);
  return url;
}

bool verify_hls_link(const LinkKey& key, std::string_view message, std::int64_t exp, std::string_view sig,
                     std::int64_t now_ms) {
  if (exp <= 0) return false;
  std::int64_t exp_ms = 0;
  // exp is in seconds and may be any positive number, so a huge one must be refused before the
  // product overflows. With exp 100 the link holds up to now_ms 99999 and is expired at 100000.
  if (__builtin_mul_overflow(exp, std::int64_t{1000}, &exp_ms)) return false;
  if (now_ms >= exp_ms) return false;
  const std::string expected = hls_link_signature(key, message, exp);
  // An empty result means HMAC failed; without this test an empty sig would match it.
  // CRYPTO_memcmp reads sig.size() bytes of both sides, so the lengths must already be equal.
  if (expected.empty() || expected.size() != sig.size()) return false;
  return CRYPTO_memcmp(expected.data(), sig.data(), sig.size()) == 0;
}

HlsLinkQuery parse_hls_query(std::string_view query) {
  HlsLinkQuery q;
  for (const auto& [key, value] : form_pairs(query)) {
    if (key == "exp") {
      // A later unreadable value clears an earlier good one: "exp=5&exp=x" leaves exp absent.
      q.exp = parse_i64(value);
    } else if (key == "sig") {
      q.sig = value;
    } else if (key == "device") {
      q.device = value;
    } else if (key == "audio") {
      auto v = parse_i64(value);
      // The range is checked in 64 bits before narrowing, so 4294967297 gives 0 instead of
      // wrapping to 1.
      q.audio = v && *v >= 0 && *v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*v) : 0;
    } else if (key == "start") {
      auto v = parse_i64(value);
      q.start = v && *v > 0 ? *v : 0;
    } else if (key == "sid") {
      q.sid = decoder::gst_sid(value);
    }
  }
  return q;
}

std::string link_query_suffix(std::int64_t exp, std::string_view device_id, std::string_view sig) {
  return "exp=" + std::to_string(exp) + "&device=" + percent_encode_strict(device_id) +
         "&sig=" + percent_encode_strict(sig);
}

EpisodeSpec parse_episode_spec(std::string_view file_spec) {
  const std::string spec = ascii_lower(file_spec);
  if (spec.empty() || spec[0] != 's') return {};
  std::string_view rest = std::string_view(spec).substr(1);
  const auto e = rest.find('e');
  if (e == std::string_view::npos) return {};
  // "S01E02" gives 1 and 2. The parts fail separately: "s00e05" gives episode 5 without a season,
  // which is too little for the episode search in pick_source_file.
  return {positive(parse_u32_digits(rest.substr(0, e))), positive(parse_u32_digits(rest.substr(e + 1)))};
}

std::optional<std::uint32_t> file_spec_index(std::string_view file_spec) {
  return positive(parse_u32_digits(file_spec));
}

std::string file_extension_lower(std::string_view path) {
  const auto dot = path.rfind('.');
  return ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

bool is_video_file(const TorrentFileStat& file) {
  if (file.id < 1) return false;
  const std::string ext = file_extension_lower(file.path);
  for (const char* v : {"mkv", "mp4", "avi", "mov", "webm", "ts", "m2ts", "m4v", "wmv"})
    if (ext == v) return true;
  return false;
}

std::optional<TorrentFileStat> pick_source_file(const std::vector<TorrentFileStat>& files,
                                                std::optional<std::uint32_t> season,
                                                std::optional<std::uint32_t> episode) {
  if (season && episode) {
    const std::string s = std::to_string(*season), e = std::to_string(*episode), e2 = two_digits(*episode);
    const std::string patterns[] = {"s" + two_digits(*season) + "e" + e2, "s" + s + "e" + e2, s + "x" + e2,
                                    s + "x" + e};
    // Files are the outer loop, so the first matching video in list order wins, whichever pattern
    // it matched and whatever its size.
    for (const auto& f : files) {
      if (!is_video_file(f)) continue;
      const std::string path = ascii_lower(f.path);
      for (const auto& p : patterns)
        if (path.find(p) != std::string::npos) return f;
    }
  }
  // Also reached when season and episode were given but no video path names them, so the caller
  // still gets a file to play.
  if (auto video = largest(files, is_video_file)) return video;
  return largest(files, [](const TorrentFileStat& f) { return f.id >= 1; });
}

std::uint32_t picked_file_index(const std::optional<TorrentFileStat>& file) {
  // The range is tested before the cast because a larger id would be cut to 32 bits and could name
  // another file.
  if (!file || file->id < 1 || file->id > std::numeric_limits<std::uint32_t>::max()) return 1;
  return static_cast<std::uint32_t>(file->id);
}

}  // namespace corvanta::v1
