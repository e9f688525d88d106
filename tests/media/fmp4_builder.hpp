#pragma once
// Hand-made fragmented-MP4 boxes for the slicer tests: just the boxes and
// fields the slicer reads.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvanta::media::test {

inline std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return s;
}
inline std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }
inline std::string full(int version, std::uint32_t flags) { return be32((static_cast<std::uint32_t>(version) << 24) | flags); }
inline std::string box(std::string_view type, const std::string& content) {
  return be32(static_cast<std::uint32_t>(content.size() + 8)) + std::string(type) + content;
}

// A "moov" with one track of the given handler ("vide" or "soun").
inline std::string trak(std::uint32_t track_id, std::uint32_t timescale, std::string_view handler) {
  const std::string tkhd = box("tkhd", full(0, 7) + be32(0) + be32(0) + be32(track_id) + std::string(68, '\0'));
  const std::string mdhd = box("mdhd", full(0, 0) + be32(0) + be32(0) + be32(timescale) + be32(0) + be32(0));
  const std::string hdlr = box("hdlr", full(0, 0) + be32(0) + std::string(handler) + std::string(12, '\0') + std::string(1, '\0'));
  return box("trak", tkhd + box("mdia", mdhd + hdlr));
}
inline std::string moov(std::initializer_list<std::string> traks) {
  std::string c = box("mvhd", full(0, 0) + std::string(96, '\0'));
  for (const auto& t : traks) c += t;
  return box("moov", c);
}
inline std::string ftyp() { return box("ftyp", "iso5" + be32(512) + "iso5iso6mp41"); }

// One traf with a 64-bit tfdt and per-sample durations in its trun.
inline std::string traf(std::uint32_t track_id, std::uint64_t decode_time,
                        std::initializer_list<std::uint32_t> durations) {
  std::string trun = full(0, 0x000001 | 0x000100) + be32(static_cast<std::uint32_t>(durations.size())) + be32(0);
  for (auto d : durations) trun += be32(d);
  return box("traf", box("tfhd", full(0, 0x020000) + be32(track_id)) + box("tfdt", full(1, 0) + be64(decode_time)) +
                         box("trun", trun));
}
inline std::string moof(std::uint32_t sequence, std::initializer_list<std::string> trafs) {
  std::string c = box("mfhd", full(0, 0) + be32(sequence));
  for (const auto& t : trafs) c += t;
  return box("moof", c);
}
inline std::string mdat(std::size_t payload) { return box("mdat", std::string(payload, 'x')); }

// A video fragment of track 1 in milliseconds: from start_ms, lasting dur_ms.
inline std::string fragment_ms(std::uint64_t start_ms, std::uint32_t dur_ms, std::size_t payload = 100) {
  return moof(99, {traf(1, start_ms, {dur_ms})}) + mdat(payload);
}
inline std::string init_ms() { return ftyp() + moov({trak(1, 1000, "vide"), trak(2, 44100, "soun")}); }

}  // namespace corvanta::media::test
