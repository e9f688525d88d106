/*
 * Converts probe records to and from JSON text. Writing goes through track_json and put into an
 * insertion-ordered object; reading goes through track_from and the read_* helpers, which report a
 * wrong type by returning false. One such false discards the whole record, so a caller gets either
 * a full result or none.
 */
#include "decoder/probe/probe_json.hpp"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"

namespace corvanta::decoder {

namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// An empty optional writes no key, which the readers turn back into an empty optional.
template <class T>
void put(ordered& obj, const char* key, const std::optional<T>& value) {
  if (value) obj[key] = *value;
}

// ordered_json keeps insertion order, so the order of these statements is the key order in the
// text. A flag held as false comes back absent, not false.
ordered track_json(const MediaProbeTrack& t) {
  ordered o = ordered::object();
  o["Index"] = t.Index;
  o["Type"] = t.Type;
  o["CapsName"] = t.CapsName;
  put(o, "Title", t.Title);
  put(o, "Language", t.Language);
  put(o, "Channels", t.Channels);
  put(o, "Width", t.Width);
  put(o, "Height", t.Height);
  put(o, "Transfer", t.Transfer);
  put(o, "BitDepth", t.BitDepth);
  // The flags are only ever true; false is never written.
  if (t.IsDolbyVision.value_or(false)) o["IsDolbyVision"] = true;
  if (t.HasMasteringDisplayInfo.value_or(false)) o["HasMasteringDisplayInfo"] = true;
  if (t.HasContentLightLevel.value_or(false)) o["HasContentLightLevel"] = true;
  put(o, "Codec", t.Codec);
  return o;
}

// Each reader answers false when the value has the wrong type; a missing or
// null key leaves the field absent.
bool read_i64(const json& obj, const char* key, std::optional<std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // The parser stores non-negative integers as unsigned, so they are tested first and checked
  // against the signed maximum: 9223372036854775807 is accepted, 9223372036854775808 is refused
  // rather than wrapping to a negative.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  // Negative integers such as -5 pass here; 2.0 is a float to the parser and is refused, as is the
  // text "2".
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool read_text(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_bool(const json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<MediaProbeTrack> track_from(const json& obj) {
  if (!obj.is_object()) return std::nullopt;
  MediaProbeTrack t;
  auto index = obj.find("Index");
  if (index == obj.end() || !index->is_number_unsigned()) {
    // Non-negative integers parse as unsigned; a signed one here is negative.
    if (index == obj.end() || !index->is_number_integer() || index->get<std::int64_t>() < 0)
      return std::nullopt;
  }
  t.Index = index->get<std::uint64_t>();
  std::optional<std::string> type, caps;
  // read_text accepts a missing or null key, so the extra test on the value is what makes Type and
  // CapsName mandatory.
  if (!read_text(obj, "Type", type) || !type) return std::nullopt;
  if (!read_text(obj, "CapsName", caps) || !caps) return std::nullopt;
  t.Type = std::move(*type);
  t.CapsName = std::move(*caps);
  // A refused value stops the chain, and the partly filled track is dropped.
  bool ok = read_text(obj, "Title", t.Title) && read_text(obj, "Language", t.Language) &&
            read_i64(obj, "Channels", t.Channels) && read_i64(obj, "Width", t.Width) &&
            read_i64(obj, "Height", t.Height) && read_text(obj, "Transfer", t.Transfer) &&
            read_i64(obj, "BitDepth", t.BitDepth) && read_bool(obj, "IsDolbyVision", t.IsDolbyVision) &&
            read_bool(obj, "HasMasteringDisplayInfo", t.HasMasteringDisplayInfo) &&
            read_bool(obj, "HasContentLightLevel", t.HasContentLightLevel) &&
            read_text(obj, "Codec", t.Codec);
  if (!ok) return std::nullopt;
  return t;
}

}  // namespace

std::string probe_to_json(const MediaProbeResult& result) {
  ordered o = ordered::object();
  ordered tracks = ordered::array();
  for (const auto& t : result.Tracks) tracks.push_back(track_json(t));
  // Written even when empty, since probe_from_json refuses a record without a Tracks array.
  o["Tracks"] = std::move(tracks);
  put(o, "DurationNS", result.DurationNS);
  put(o, "StartTimeNS", result.StartTimeNS);
  put(o, "FileSize", result.FileSize);
  // Invalid UTF-8 in a title or other text becomes the replacement character; the default handler
  // would throw.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<MediaProbeResult> probe_from_json(std::string_view text) {
  auto parsed = read_strict_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& obj = *parsed;
  auto tracks = obj.find("Tracks");
  if (tracks == obj.end() || !tracks->is_array()) return std::nullopt;
  MediaProbeResult result;
  for (const auto& t : *tracks) {
    auto track = track_from(t);
    if (!track) return std::nullopt;
    result.Tracks.push_back(std::move(*track));
  }
  if (!read_i64(obj, "DurationNS", result.DurationNS) ||
      !read_i64(obj, "StartTimeNS", result.StartTimeNS) || !read_i64(obj, "FileSize", result.FileSize))
    return std::nullopt;
  return result;
}

}  // namespace corvanta::decoder
