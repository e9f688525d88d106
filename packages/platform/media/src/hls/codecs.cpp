/*
 * Maps the names a video codec goes by to one normal name, and that name to the codecs string for
 * HLS. Both lookups go through normalize_video_codec first, so they accept the same aliases in any
 * letter case.
 */
#include "hls/codecs.hpp"

#include <array>

namespace corvanta::media {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Alias {
  std::string_view given;
  std::string_view normal;
};
// Each normal name is also listed as its own alias, so that "H264" becomes "h264". It must match a
// kCodecStrings entry exactly, as the lookups there compare case.
constexpr std::array<Alias, 11> kAliases{{{"h264", "h264"}, {"avc", "h264"}, {"avc1", "h264"},
                                          {"hevc", "hevc"}, {"h265", "hevc"}, {"hvc1", "hevc"},
                                          {"hev1", "hevc"}, {"vp9", "vp9"}, {"vp09", "vp9"},
                                          {"av1", "av1"}, {"av01", "av1"}}};

struct CodecStrings {
  std::string_view codec;
  std::string_view eight_bit;
  std::string_view ten_bit;
};
constexpr std::array<CodecStrings, 4> kCodecStrings{{
    {"h264", "avc1.640028", "avc1.6e0028"},
    {"hevc", "hvc1.1.6.L120.90", "hvc1.2.4.L153.B0"},
    {"vp9", "vp09.00.10.08", "vp09.02.10.10"},
    {"av1", "av01.0.08M.08", "av01.0.08M.10"},
}};

}  // namespace

std::string normalize_video_codec(std::string_view name) {
  for (const auto& a : kAliases)
    if (iequals(name, a.given)) return std::string(a.normal);
  // An unknown name comes back as given, case included, and then matches nothing in kCodecStrings.
  return std::string(name);
}

bool is_supported_video_codec(std::string_view name) {
  const std::string n = normalize_video_codec(name);
  for (const auto& c : kCodecStrings)
    if (n == c.codec) return true;
  return false;
}

std::optional<std::string> hls_codecs_string(std::string_view name, bool ten_bit, bool has_audio) {
  const std::string n = normalize_video_codec(name);
  for (const auto& c : kCodecStrings) {
    if (n != c.codec) continue;
    // "H265" with ten bits and audio gives "hvc1.2.4.L153.B0,mp4a.40.2".
    std::string out(ten_bit ? c.ten_bit : c.eight_bit);
    if (has_audio) out += ",mp4a.40.2";
    return out;
  }
  return std::nullopt;
}

}  // namespace corvanta::media
