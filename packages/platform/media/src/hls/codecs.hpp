#pragma once
// Video codec names as the remux sees them, and the CODECS value of the HLS
// variant.
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::media {

// "avc", "avc1" -> "h264"; "h265", "hvc1", "hev1" -> "hevc"; "vp09" -> "vp9";
// "av01" -> "av1" (ignoring ASCII case, the known names lower-cased); any
// other name unchanged.
std::string normalize_video_codec(std::string_view name);
// The fMP4 remux carries h264, hevc, vp9 and av1 (and their aliases).
bool is_supported_video_codec(std::string_view name);
// The CODECS value for a video codec, with ",mp4a.40.2" when there is audio;
// none for a codec the table does not know.
std::optional<std::string> hls_codecs_string(std::string_view name, bool ten_bit, bool has_audio);

}  // namespace corvanta::media
