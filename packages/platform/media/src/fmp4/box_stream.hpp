#pragma once
// Reads whole top-level boxes out of a byte stream that arrives in chunks
// (ffmpeg's standard output). Sizes are checked before anything is buffered:
// a box may not claim less than its header nor more than kMaxBoxBytes, and
// a box that runs to the end of the stream (size 0) is cut off at the same
// bound.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fmp4/boxes.hpp"

namespace corvanta::media {

inline constexpr std::uint64_t kMaxBoxBytes = 0x6000000;  // 96 MiB
// Room a large box's buffer has beyond it, for a smaller box its reader
// puts in front (the slicer's moof before its mdat).
inline constexpr std::size_t kBoxFrontRoom = 65536;

inline constexpr std::string_view kInvalid32BitBoxSize = "invalid 32-bit MP4 box size";
inline constexpr std::string_view kInvalid64BitBoxSize = "invalid 64-bit MP4 box size";
inline constexpr std::string_view kBoxTooLarge = "MP4 box exceeds max size";
inline constexpr std::string_view kStreamEndedInBox = "MP4 stream ended inside a box";

struct StreamBox {
  FourCc type{};
  std::string bytes;  // the whole box, header included
};

class BoxStreamReader {
 public:
  struct NeedData {};
  // The stream ended cleanly: before a box header was complete.
  struct EndOfStream {};
  // A malformed or oversized box, or the stream ended inside a box. The
  // reader stays failed.
  struct Failed {
    std::string_view message;
  };
  using Next = std::variant<NeedData, StreamBox, EndOfStream, Failed>;

  // Takes the next chunk of the stream.
  void feed(std::string_view chunk);
  // The stream has no more bytes.
  void end_of_input() { input_ended_ = true; }
  bool input_ended() const { return input_ended_; }
  // The next whole box, or why there is none.
  Next next();
  // Bytes held that no box has taken yet.
  std::size_t buffered() const { return in_.size() - pos_ + box_.size(); }

 private:
  Next take_box();
  Next fail(std::string_view message);

  std::string in_;  // bytes not yet in a box, from pos_
  std::size_t pos_ = 0;
  std::string box_;           // the box being filled when it is larger than one chunk
  std::uint64_t box_size_ = 0;  // its full size; 0 while none or for a box to the end
  bool filling_ = false;
  bool to_end_ = false;  // a size-0 box swallows the rest of the stream
  bool input_ended_ = false;
  std::string_view failed_;
};

}  // namespace corvanta::media
