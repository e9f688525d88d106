/*
 * Turns the JSON that ffprobe prints into a MediaProbeResult. parse_ffprobe_json makes a track of
 * each usable video, audio or subtitle stream, collecting the longest stream duration on the way,
 * then reads the format section, whose own duration takes precedence. The helpers treat a missing
 * field or one of the wrong type as absent, so odd fields cost a value and not the whole result.
 * Only unreadable JSON, or a document without a streams array, gives none.
 */
#include "decoder/probe/ffprobe_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"
#include "lib/white_space.hpp"

namespace corvanta::decoder {

namespace {

using json = nlohmann::json;

std::optional<double> read_double(std::string_view text) {
  text = trim_white_space(text);
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12.5" is read, "12.5s" and "N/A" are not. from_chars also
  // accepts "inf" and "nan", which the last test refuses.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A finite JSON number, or a text holding one.
std::optional<double> numeric(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) {
    double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  // ffprobe writes many numbers as text, such as a duration of "60.000000".
  if (it->is_string()) return read_double(it->get_ref<const std::string&>());
  return std::nullopt;
}

// Rounded half away from zero, saturated to the signed 64-bit range.
std::int64_t to_i64(double v) {
  double r = std::round(v);
  // As a double this constant is 2^63, one above the largest signed value, so equality must
  // saturate too; casting such a value would be undefined behaviour.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// A missing key and a value that is not text both read as empty, so callers test only for that.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::int64_t> positive_integer(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // The JSON library stores a whole number without a minus sign as unsigned, so negative ones take
  // the signed path below. Zero gives none, and values above the signed maximum are held at it.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v == 0) return std::nullopt;
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  auto v = it->get<std::int64_t>();
  return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

// The first of the two keys that is present decides; text values only.
std::optional<std::string> tag_value(const json* tags, const char* first, const char* second) {
  if (!tags) return std::nullopt;
  auto it = tags->find(first);
  if (it == tags->end()) it = tags->find(second);
  if (it == tags->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string audio_caps(const std::string& name, const json& stream) {
  if (name == "aac" || name == "mp3") return "audio/mpeg";
  if (name == "ac3") return "audio/x-ac3";
  if (name == "eac3") return "audio/x-eac3";
  if (name == "dca" || name == "dts")
    return contains(ascii_lower(text_of(stream, "profile")), "hd") ? "audio/x-dts-hd" : "audio/x-dts";
  if (name == "truehd") return "audio/x-true-hd";
  if (name == "mlp") return "audio/x-mlp";
  if (name == "opus") return "audio/x-opus";
  if (name == "flac") return "audio/x-flac";
  if (name.rfind("pcm_", 0) == 0) return "audio/x-raw";
  if (name.empty()) return "audio/x-unknown";
  // A codec not listed keeps its own name: "vorbis" gives "audio/x-vorbis".
  return "audio/x-" + name;
}

// The "video/x-" prefix must stay as it is: hls_variant_attributes strips it to find the codec of
// a track that has no Codec.
std::string video_caps(const std::string& name) {
  if (name == "h264" || name == "avc1") return "video/x-h264";
  if (name == "hevc" || name == "h265") return "video/x-h265";
  if (name == "vp9") return "video/x-vp9";
  if (name == "av1") return "video/x-av1";
  if (name.empty()) return "video/x-unknown";
  return "video/x-" + name;
}

// The flags are only ever set to true; without a matching entry they stay unset, which readers
// take as false. Types are matched by a part of their lowered name, so "DOVI configuration record"
// marks Dolby Vision.
void read_side_data(const json& stream, MediaProbeTrack& t) {
  auto list = stream.find("side_data_list");
  if (list == stream.end() || !list->is_array()) return;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const std::string type = ascii_lower(text_of(item, "side_data_type"));
    if (contains(type, "dovi") || contains(type, "dolby vision")) t.IsDolbyVision = true;
    if (contains(type, "mastering display")) t.HasMasteringDisplayInfo = true;
    if (contains(type, "content light level")) t.HasContentLightLevel = true;
  }
}

std::int64_t bit_depth(const json& stream) {
  // A raw depth of 8 or more is taken as it is. A smaller or missing one leaves the choice to the
  // pixel format: "yuv420p10le" gives 10, and a name with no known mark gives 8.
  if (auto raw = numeric(stream, "bits_per_raw_sample"); raw && to_i64(*raw) > 7) return to_i64(*raw);
  const std::string pix = ascii_lower(text_of(stream, "pix_fmt"));
  if (contains(pix, "12le") || contains(pix, "12be") || contains(pix, "p12")) return 12;
  if (contains(pix, "10le") || contains(pix, "10be") || contains(pix, "p10")) return 10;
  return 8;
}

// "h:m:s", "m:s" or plain seconds; none for anything else.
std::optional<double> duration_tag_seconds(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  if (text.find(':') == std::string_view::npos) return read_double(text);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    auto colon = text.find(':', from);
    // The last part has no colon behind it and runs to the end of the text. An empty part, as in
    // "1::2", is kept and makes the whole tag unreadable below.
    parts.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  std::vector<double> values;
  for (auto p : parts) {
    auto v = read_double(p);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  // "00:01:30.5" gives 0 + 60 + 30.5 = 90.5 s, and "1:30" gives 90; four or more parts give none.
  if (values.size() == 3) return values[0] * 3600 + values[1] * 60 + values[2];
  if (values.size() == 2) return values[0] * 60 + values[1];
  return std::nullopt;
}

// Raises best to the longest positive duration this stream states, in its own field or in its
// tags. The caller passes the same best for each stream, so it ends as the longest of the file.
void stream_duration_candidates(const json& stream, std::optional<double>& best) {
  auto take = [&best](std::optional<double> v) {
    if (v && std::isfinite(*v) && *v > 0 && (!best || *v > *best)) best = v;
  };
  take(numeric(stream, "duration"));
  auto tags = stream.find("tags");
  if (tags == stream.end() || !tags->is_object()) return;
  for (auto it = tags->begin(); it != tags->end(); ++it) {
    std::string key = it.key();
    for (auto& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // Accepts the plain tag and forms with a suffix, such as "DURATION-eng", which is upper case
    // by now.
    if (key != "DURATION" && key.rfind("DURATION-", 0) != 0) continue;
    if (!it->is_string()) continue;
    take(duration_tag_seconds(it->get_ref<const std::string&>()));
  }
}

}  // namespace

std::optional<MediaProbeResult> parse_ffprobe_json(std::string_view bytes) {
  auto read = read_json(bytes);
  if (!read || !read->is_object()) return std::nullopt;
  const json& doc = *read;
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return std::nullopt;

  MediaProbeResult result;
  std::uint64_t videos = 0, audios = 0, subtitles = 0;
  std::optional<double> longest;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    // Taken before the skips below, so a stream that yields no track still counts towards the
    // longest duration.
    stream_duration_candidates(stream, longest);
    auto disposition = stream.find("disposition");
    if (disposition != stream.end() && disposition->is_object()) {
      auto pic = disposition->find("attached_pic");
      // An attached picture is cover art that ffprobe lists as video. It is skipped before the
      // counter moves, so it neither becomes the first video track nor shifts the index of the
      // real ones.
      if (pic != disposition->end() && pic->is_number_integer() && pic->get<std::int64_t>() == 1) continue;
    }
    const std::string kind = ascii_lower(text_of(stream, "codec_type"));
    const std::string name = ascii_lower(text_of(stream, "codec_name"));
    auto tags_it = stream.find("tags");
    const json* tags = tags_it != stream.end() && tags_it->is_object() ? &*tags_it : nullptr;

    MediaProbeTrack t;
    t.Type = kind;
    if (kind == "video") {
      // Indexes count from 0 within each kind: one video, two audio and one subtitle stream get 0,
      // 0, 1 and 0.
      t.Index = videos++;
      read_side_data(stream, t);
      t.BitDepth = bit_depth(stream);
      t.CapsName = video_caps(name);
      t.Width = positive_integer(stream, "width");
      t.Height = positive_integer(stream, "height");
      if (auto transfer = text_of(stream, "color_transfer"); !transfer.empty()) t.Transfer = transfer;
      if (!name.empty()) t.Codec = name;
    } else if (kind == "audio") {
      t.Index = audios++;
      t.CapsName = audio_caps(name, stream);
      t.Channels = positive_integer(stream, "channels");
      if (!name.empty()) t.Codec = name;
    } else if (kind == "subtitle") {
      t.Index = subtitles++;
      t.CapsName = name.empty() ? "text/x-raw" : "text/x-" + name;
    } else {
      // Other kinds, such as data streams and attachments, give no track.
      continue;
    }
    t.Title = tag_value(tags, "title", "TITLE");
    t.Language = tag_value(tags, "language", "LANGUAGE");
    result.Tracks.push_back(std::move(t));
  }

  auto format = doc.find("format");
  const bool has_format = format != doc.end() && format->is_object();
  if (has_format) {
    // Seconds become nanoseconds, so "5400.5" gives 5400500000000. Zero or a negative value leaves
    // the field unset, as it does for start and size below.
    if (auto d = numeric(*format, "duration"); d && *d > 0) result.DurationNS = to_i64(*d * 1e9);
    if (auto s = numeric(*format, "start_time"); s && *s > 0) result.StartTimeNS = to_i64(*s * 1e9);
    if (auto size = numeric(*format, "size"); size && *size > 0) result.FileSize = to_i64(*size);
  }
  // The longest stream duration is used only when the format gave none, even if a stream claims to
  // run longer.
  if (!result.DurationNS && longest) result.DurationNS = to_i64(*longest * 1e9);
  return result;
}

}  // namespace corvanta::decoder
