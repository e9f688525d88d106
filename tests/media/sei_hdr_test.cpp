// HDR SEI detection at the byte level: SEI message cases, Annex B start
// codes, and transport stream samples in 188- and 192-byte packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/probe_sei/probe_sei.hpp"
#include "decoder/sei_hdr/sei_hdr.hpp"

namespace corvanta::decoder {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf joined(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One SEI message: type and size bytes (with 0xFF runs), then the payload.
Buf sei_message(unsigned type, std::size_t size, std::uint8_t fill = 0x11) {
  Buf out;
  for (; type >= 255; type -= 255) out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(type));
  std::size_t s = size;
  for (; s >= 255; s -= 255) out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(s));
  out.insert(out.end(), size, fill);
  return out;
}

// A prefix SEI NAL unit (type 39) with a 4-byte start code and trailing bits.
Buf sei_nal(const Buf& messages) { return joined({{0, 0, 0, 1, 0x4E, 0x01}, messages, {0x80}}); }

HdrFlags flags_of(const Buf& b) { return scan_annexb_for_hdr_sei(Bytes(b.data(), b.size())); }

TEST(SeiScan, MessageCases) {
  struct Case {
    const char* what;
    Buf bytes;
    bool md;
    bool cll;
  };
  const Case cases[] = {
      {"both", sei_nal(joined({sei_message(137, 24), sei_message(144, 4)})), true, true},
      {"mastering display of 23 bytes is too short", sei_nal(sei_message(137, 23)), false, false},
      {"light level of 3 bytes is too short", sei_nal(sei_message(144, 3)), false, false},
      {"skips other types by their size", sei_nal(joined({sei_message(5, 300), sei_message(144, 4)})), false, true},
      {"payload past the unit stops", joined({{0, 0, 1, 0x4E, 0x01}, {137, 30}, Buf(10, 1)}), false, false},
      {"suffix SEI does not count", joined({{0, 0, 1, 0x50, 0x01}, sei_message(137, 24)}), false, false},
      {"H.264 SEI does not count", joined({{0, 0, 1, 0x06}, sei_message(137, 24)}), false, false},
      {"trailing bits end the unit", sei_nal(joined({{0x80, 0, 0}, sei_message(137, 24)})), false, false},
      {"3-byte start code", joined({{0xAA, 0, 0, 1, 0x4E, 0x01}, sei_message(144, 4), {0x80}}), false, true},
      {"second unit after a slice", joined({{0, 0, 1, 0x26, 0x01, 0xAF, 0x00}, sei_nal(sei_message(137, 40))}), true,
       false},
      {"no start code", joined({{0x4E, 0x01}, sei_message(137, 24)}), false, false},
      {"empty", {}, false, false},
  };
  for (const auto& c : cases) {
    auto f = flags_of(c.bytes);
    EXPECT_EQ(f.mastering_display, c.md) << c.what;
    EXPECT_EQ(f.content_light_level, c.cll) << c.what;
  }
}

TEST(SeiScan, EmulationPreventionBytesAreRemoved) {
  // Payload 00 00 03 00 ...: without removing the 03, the size byte (25)
  // would run past the unit; with it removed, the 24 payload bytes fit.
  Buf payload = {0x00, 0x00, 0x03, 0x00};
  payload.insert(payload.end(), 21, 0x22);
  Buf unit = joined({{0x4E, 0x01, 137, 24}, payload});
  HdrFlags f;
  parse_hevc_prefix_sei(Bytes(unit.data(), unit.size()), f);
  EXPECT_TRUE(f.mastering_display);
  Buf short_unit = joined({{0x4E, 0x01, 137, 25}, payload});
  HdrFlags g;
  parse_hevc_prefix_sei(Bytes(short_unit.data(), short_unit.size()), g);
  EXPECT_FALSE(g.mastering_display);
}

// A minimal transport stream: PAT, PMT naming `stream_type` on PID 0x100,
// then the elementary stream in PES packets cut into TS packets.
struct TsMaker {
  std::uint8_t stream_type = 0x24;
  std::size_t packet = 188;
  Buf out;

  void packet_of(int pid, bool start, const Buf& payload) {
    Buf p(4, 0);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    const std::size_t room = 184;
    if (payload.size() < room) {
      // Adaptation field stuffing fills the packet.
      p[3] = 0x30;
      std::size_t af = room - payload.size() - 1;
      p.push_back(static_cast<std::uint8_t>(af));
      if (af > 0) {
        p.push_back(0x00);
        p.insert(p.end(), af - 1, 0xFF);
      }
    } else {
      p[3] = 0x10;
    }
    p.insert(p.end(), payload.begin(), payload.end());
    if (packet == 192) out.insert(out.end(), {0, 0, 0, 0});
    out.insert(out.end(), p.begin(), p.end());
  }
  void tables() {
    Buf pat = {0x00, 0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0, 0, 0, 0};
    packet_of(0, true, pat);
    Buf pmt = {0x00, 0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
               stream_type, 0xE1, 0x00, 0xF0, 0x00, 0, 0, 0, 0};
    packet_of(0x1000, true, pmt);
  }
  void pes(const Buf& es) {
    Buf pes = joined({{0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0x00}, es});
    bool first = true;
    for (std::size_t at = 0; at < pes.size(); at += 184) {
      Buf part(pes.begin() + at, pes.begin() + std::min(pes.size(), at + 184));
      packet_of(0x100, first, part);
      first = false;
    }
  }
};

Buf hdr_es() {
  // A slice first, so the SEI is not at the start of the stream.
  Buf slice = {0, 0, 0, 1, 0x26, 0x01};
  slice.insert(slice.end(), 600, 0x5A);
  return joined({slice, sei_nal(joined({sei_message(137, 24), sei_message(144, 4)}))});
}

HdrFlags detect(const Buf& b) { return detect_hdr_sei(Bytes(b.data(), b.size())); }

TEST(SeiTransportStream, FindsTheHevcStreamIn188And192BytePackets) {
  for (std::size_t packet : {188u, 192u}) {
    TsMaker ts;
    ts.packet = packet;
    ts.tables();
    ts.pes(hdr_es());
    auto f = detect(ts.out);
    EXPECT_TRUE(f.mastering_display) << packet;
    EXPECT_TRUE(f.content_light_level) << packet;
  }
}

TEST(SeiTransportStream, PacketStartFoundByTheOffsetSearch) {
  TsMaker ts;
  ts.packet = 192;
  ts.tables();
  ts.pes(hdr_es());
  Buf shifted = joined({Buf(100, 0x00), ts.out});
  EXPECT_TRUE(detect(shifted).both());
}

TEST(SeiTransportStream, VideoPesWithoutAProgramMapIsACandidate) {
  TsMaker ts;
  ts.pes(hdr_es());  // no PAT or PMT at all
  EXPECT_TRUE(detect(ts.out).both());
}

TEST(SeiTransportStream, LargeStreamIsFlushedInPieces) {
  TsMaker ts;
  ts.tables();
  Buf filler = {0, 0, 0, 1, 0x26, 0x01};
  filler.insert(filler.end(), 300 * 1024, 0x5A);
  ts.pes(filler);
  ts.pes(hdr_es());
  EXPECT_TRUE(detect(ts.out).both());
}

TEST(SeiTransportStream, H264StreamTypeIsNotScanned) {
  // H.264 carries its SEI in NAL type 6, which never counts.
  TsMaker avc;
  avc.stream_type = 0x1B;
  avc.tables();
  avc.pes(joined({{0, 0, 0, 1, 0x06}, sei_message(137, 24), sei_message(144, 4), {0x80}}));
  EXPECT_FALSE(detect(avc.out).mastering_display);
  EXPECT_FALSE(detect(avc.out).content_light_level);
}

TEST(SeiTransportStream, ShortSampleIsRawAnnexB) {
  Buf raw = sei_nal(joined({sei_message(137, 24), sei_message(144, 4)}));
  ASSERT_LT(raw.size(), 376u);
  EXPECT_TRUE(detect(raw).both());
  Buf junk(2000, 0x47);  // sync bytes everywhere, packets of nothing
  EXPECT_FALSE(detect(junk).mastering_display);
}

TEST(SeiTransportStream, TransportStreamNames) {
  EXPECT_TRUE(is_transport_stream_name("Show/ep.TS"));
  EXPECT_TRUE(is_transport_stream_name("a\\b.m2ts"));
  EXPECT_TRUE(is_transport_stream_name("clip.mts"));
  EXPECT_FALSE(is_transport_stream_name("clip.mkv"));
  EXPECT_FALSE(is_transport_stream_name("ts"));
  EXPECT_FALSE(is_transport_stream_name("dir.ts/clip"));
}

}  // namespace
}  // namespace corvanta::decoder
