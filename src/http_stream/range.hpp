#pragma once
// The Range header of stream requests. Only one "bytes=" range is honoured;
// anything the rules below do not understand is answered as the whole file.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::http_stream {

// Where the engine places its reader before the response is built, and
// whether the request carried a Range header at all.
struct RangeStartHint {
  std::int64_t start = 0;  // negative: that many bytes before the end
  bool present = false;
  bool operator==(const RangeStartHint&) const = default;
};

RangeStartHint range_start_hint(std::optional<std::string_view> header);

struct RangeOutcome {
  enum class Kind { Full, Partial, Unsatisfiable };
  Kind kind = Kind::Full;
  std::uint64_t start = 0;  // Partial: inclusive, start <= end < size
  std::uint64_t end = 0;

  static RangeOutcome full() { return {}; }
  static RangeOutcome partial(std::uint64_t s, std::uint64_t e) { return {Kind::Partial, s, e}; }
  static RangeOutcome unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }
  bool operator==(const RangeOutcome&) const = default;
};

RangeOutcome parse_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace corvanta::http_stream
