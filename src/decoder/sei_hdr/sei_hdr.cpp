/*
 * Searches a byte sample for two HDR messages and reports which were seen. The sample is first
 * tested for a regular spacing of sync bytes; if found, packets are unwrapped through the program
 * tables to the HEVC stream, otherwise the bytes are scanned as they are. Both ways end in the
 * Annex B scan, which cuts out units and hands them to the SEI parser. Flags only go from false to
 * true, and the search stops early once both are set.
 */
#include "decoder/sei_hdr/sei_hdr.hpp"

#include <algorithm>
#include <vector>

namespace corvanta::decoder {

namespace {

constexpr std::uint8_t kSync = 0x47;
constexpr std::size_t kTsPacket = 188;
constexpr std::uint8_t kHevcStreamType = 0x24;
constexpr std::size_t kEsFlush = 128 * 1024;
// Checked before an append, so a candidate may pass it by less than one packet; with eight streams
// the fallback holds about 4 MiB.
constexpr std::size_t kCandidateMax = 512 * 1024;
constexpr std::size_t kCandidateStreams = 8;
constexpr std::uint64_t kSeiMasteringDisplay = 137;
constexpr std::uint64_t kSeiContentLightLevel = 144;

// A sum of bytes up to the first one that is not 0xFF; false when the bytes
// run out first.
bool read_sei_number(const std::vector<std::uint8_t>& b, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  for (;;) {
    if (pos >= b.size()) return false;
    std::uint8_t v = b[pos++];
    // The cap keeps a long run of 0xFF from wrapping the sum. The bytes FF 05 give 255 + 5 = 260.
    out = std::min<std::uint64_t>(out + v, UINT64_MAX / 2);
    if (v != 0xFF) return true;
  }
}

// Needs pos < b.size(). A 0x80 followed by any nonzero byte is not the end but the start of
// another message.
bool only_trailing_bits(const std::vector<std::uint8_t>& b, std::size_t pos) {
  if (b[pos] != 0x80) return false;
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(pos) + 1, b.end(),
                     [](std::uint8_t v) { return v == 0; });
}

// The payload of a PES packet that starts in this TS payload; empty when it
// does not start 00 00 01 or its header runs to the payload's end.
Bytes pes_data(Bytes payload) {
  if (payload.size() < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return {};
  // Nine fixed bytes, then as many optional ones as byte 8 says: with 10 there, the stream data
  // starts at 19.
  std::size_t header = 9 + static_cast<std::size_t>(payload[8]);
  if (header >= payload.size()) return {};
  return payload.subspan(header);
}

// The section after the pointer field, cut to its section_length less the
// CRC and to the payload; empty when the table id differs.
Bytes psi_section(Bytes payload, std::uint8_t table_id) {
  if (payload.empty()) return {};
  std::size_t start = 1 + static_cast<std::size_t>(payload[0]);
  if (start + 3 > payload.size()) return {};
  Bytes s = payload.subspan(start);
  if (s[0] != table_id) return {};
  std::size_t length = (static_cast<std::size_t>(s[1] & 0x0F) << 8) | s[2];
  // The length counts from after the first three bytes and includes the four of the CRC: 13 gives
  // an end of 12, which leaves one program entry at offset 8.
  std::size_t end = length >= 4 ? 3 + length - 4 : 0;
  return s.first(std::min(end, s.size()));
}

int program_map_pid(Bytes payload) {
  Bytes s = psi_section(payload, 0);
  for (std::size_t off = 8; off + 4 <= s.size(); off += 4) {
    int program = (s[off] << 8) | s[off + 1];
    // Program 0 names no program map, so it is passed over; the first other entry wins.
    if (program != 0) return ((s[off + 2] & 0x1F) << 8) | s[off + 3];
  }
  return -1;
}

int hevc_pid_of(Bytes payload) {
  Bytes s = psi_section(payload, 2);
  if (s.size() < 12) return -1;
  // The stream entries start after the program descriptors, whose length is in bytes 10 and 11.
  // Each entry is five bytes plus its own descriptors, so the loop always advances.
  std::size_t off = 12 + ((static_cast<std::size_t>(s[10] & 0x0F) << 8) | s[11]);
  while (off + 5 <= s.size()) {
    std::uint8_t type = s[off];
    int pid = ((s[off + 1] & 0x1F) << 8) | s[off + 2];
    std::size_t info = (static_cast<std::size_t>(s[off + 3] & 0x0F) << 8) | s[off + 4];
    if (type == kHevcStreamType && pid != 0) return pid;
    off += 5 + info;
  }
  return -1;
}

struct Candidate {
  int pid;
  std::vector<std::uint8_t> data;
};

// Only a packet that starts a unit has a PES header to shed; later ones are appended whole.
void append(std::vector<std::uint8_t>& to, Bytes payload, bool unit_start) {
  Bytes data = unit_start ? pes_data(payload) : payload;
  to.insert(to.end(), data.begin(), data.end());
}

HdrFlags scan(const std::vector<std::uint8_t>& b) { return scan_annexb_for_hdr_sei(Bytes(b.data(), b.size())); }

HdrFlags demux(Bytes sample, std::size_t packet, std::size_t start) {
  HdrFlags flags;
  // Bytes ahead of the sync byte in each packet: 4 for 192-byte packets, 0 for 188.
  const std::size_t prefix = packet - kTsPacket;
  int pmt_pid = -1;
  int hevc_pid = -1;
  std::vector<std::uint8_t> es;
  std::vector<Candidate> candidates;
  for (std::size_t pos = start; pos + packet <= sample.size(); pos += packet) {
    Bytes p = sample.subspan(pos + prefix, kTsPacket);
    if (p[0] != kSync) continue;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const bool unit_start = (p[1] & 0x40) != 0;
    if ((p[3] & 0x10) == 0) continue;
    std::size_t off = 4;
    if (p[3] & 0x20) {
      // A length of 182 puts the payload at 187, its last possible byte. Anything longer is
      // skipped, so the payload is never empty below.
      if (p[4] > 182) continue;
      off = 5 + p[4];
    }
    Bytes payload = p.subspan(off);

    // The order matters: a program map counts only once its pid is known, and each pid stays fixed
    // after it is found.
    if (pmt_pid < 0 && pid == 0 && unit_start) pmt_pid = program_map_pid(payload);
    if (pmt_pid >= 0 && hevc_pid < 0 && pid == pmt_pid && unit_start) hevc_pid = hevc_pid_of(payload);

    if (hevc_pid >= 0 && pid == hevc_pid) {
      append(es, payload, unit_start);
      if (es.size() >= kEsFlush) {
        flags.merge(scan(es));
        if (flags.both()) return flags;
        // The last four bytes stay, so a start code split by the flush is whole in the next scan.
        es.erase(es.begin(), es.end() - 4);
      }
      continue;
    }
    // Until the tables name the HEVC pid, streams that look like video are gathered as a fallback.
    if (hevc_pid >= 0 || candidates.size() >= kCandidateStreams) continue;
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [pid](const Candidate& c) { return c.pid == pid; });
    if (it == candidates.end()) {
      // An offset of at most 179 leaves nine bytes, a full fixed PES header, so the four bytes
      // read here exist.
      const bool video_pes = unit_start && off <= 179 && payload[0] == 0 && payload[1] == 0 &&
                             payload[2] == 1 && (payload[3] & 0xF0) == 0xE0;
      if (!video_pes) continue;
      candidates.push_back({pid, {}});
      it = candidates.end() - 1;
    }
    if (it->data.size() < kCandidateMax) append(it->data, payload, unit_start);
  }
  if (!es.empty()) {
    flags.merge(scan(es));
  } else if (hevc_pid < 0) {
    for (const auto& c : candidates) {
      if (flags.both()) break;
      flags.merge(scan(c.data));
    }
  }
  return flags;
}

// Callers pass the offsets in rising order, so checking the last one covers all three.
bool sync_at(Bytes b, std::size_t a, std::size_t c, std::size_t d) {
  return d < b.size() && b[a] == kSync && b[c] == kSync && b[d] == kSync;
}

}  // namespace

void parse_hevc_prefix_sei(Bytes unit, HdrFlags& flags) {
  // The mask keeps the six type bits, and 39 shifted left by one is 0x4E.
  if (unit.size() <= 2 || (unit[0] & 0x7E) != 0x4E) return;
  Bytes rbsp = unit.subspan(2);
  std::vector<std::uint8_t> b;
  b.reserve(rbsp.size());
  for (std::size_t i = 0; i < rbsp.size();) {
    // Escape bytes go before any size is read, because payload sizes count unescaped bytes: 00 00
    // 03 01 becomes 00 00 01.
    if (i + 2 < rbsp.size() && rbsp[i] == 0 && rbsp[i + 1] == 0 && rbsp[i + 2] == 3) {
      b.push_back(0);
      b.push_back(0);
      i += 3;
    } else {
      b.push_back(rbsp[i++]);
    }
  }
  std::size_t pos = 0;
  while (pos < b.size() && !flags.both()) {
    if (only_trailing_bits(b, pos)) return;
    std::uint64_t type = 0, size = 0;
    if (!read_sei_number(b, pos, type) || !read_sei_number(b, pos, size)) return;
    // A message cut off by the end of the unit sets no flag; this also keeps pos within the
    // buffer.
    if (size > b.size() - pos) return;
    if (type == kSeiMasteringDisplay && size > 23) flags.mastering_display = true;
    if (type == kSeiContentLightLevel && size > 3) flags.content_light_level = true;
    pos += size;
  }
}

HdrFlags scan_annexb_for_hdr_sei(Bytes bytes) {
  HdrFlags flags;
  // Start codes as (position, length) pairs.
  std::vector<std::pair<std::size_t, std::size_t>> codes;
  for (std::size_t i = 0; i + 3 <= bytes.size();) {
    // The four-byte code is tried first, so its leading zero is not left on the unit before. A
    // code at 10 ends that unit at 10 and starts the next at 14.
    if (i + 4 <= bytes.size() && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
      codes.emplace_back(i, 4);
      i += 4;
    } else if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      codes.emplace_back(i, 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (std::size_t k = 0; k < codes.size(); ++k) {
    std::size_t from = codes[k].first + codes[k].second;
    std::size_t to = k + 1 < codes.size() ? codes[k + 1].first : bytes.size();
    parse_hevc_prefix_sei(bytes.subspan(from, to - from), flags);
    if (flags.both()) break;
  }
  return flags;
}

HdrFlags detect_hdr_sei(Bytes sample) {
  const std::size_t n = sample.size();
  if (n > 575) {
    for (std::size_t s = 0; s < 192; ++s) {
      // Three sync bytes in step are required, as a lone 0x47 can be plain data. Here s is the
      // packet's start, prefix included, which is what demux expects.
      if (sync_at(sample, s + 4, s + 196, s + 388)) return demux(sample, 192, s);
      if (sync_at(sample, s, s + 188, s + 376)) return demux(sample, 188, s);
    }
  }
  // Below two 188-byte packets there is no second sync byte to compare. From here on two at the
  // very start suffice, which serves samples too short for three.
  if (n < 376) return scan_annexb_for_hdr_sei(sample);
  if (n >= 384 && sample[4] == kSync && sample[196] == kSync) return demux(sample, 192, 0);
  if (sample[0] == kSync && sample[188] == kSync) return demux(sample, 188, 0);
  return scan_annexb_for_hdr_sei(sample);
}

}  // namespace corvanta::decoder
