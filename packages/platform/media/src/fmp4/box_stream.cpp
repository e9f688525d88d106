#include "fmp4/box_stream.hpp"

#include <algorithm>

namespace corvanta::media {
namespace {

// Largest content of a size-0 box: the box with its 8-byte header stays
// within kMaxBoxBytes.
constexpr std::uint64_t kMaxToEndContent = kMaxBoxBytes - 7;
// A box running to the end of the stream starts with this much and grows.
constexpr std::size_t kFirstReserve = 1u << 20;

}  // namespace

void BoxStreamReader::feed(std::string_view chunk) {
  if (!failed_.empty() || chunk.empty()) return;
  if (filling_ && !to_end_) {
    const std::size_t want = static_cast<std::size_t>(box_size_ - box_.size());
    const std::size_t n = std::min(want, chunk.size());
    box_.append(chunk.data(), n);
    chunk.remove_prefix(n);
  } else if (filling_) {
    // Bytes past the cap are not kept: reaching it fails the box anyway.
    const std::size_t cap = static_cast<std::size_t>(kMaxToEndContent + 8);
    const std::size_t room = box_.size() >= cap ? 0 : cap - box_.size();
    box_.append(chunk.data(), std::min(room, chunk.size()));
    return;
  }
  if (chunk.empty()) return;
  if (pos_ > 0 && pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20) && pos_ > in_.size() / 2) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  in_.append(chunk.data(), chunk.size());
}

BoxStreamReader::Next BoxStreamReader::fail(std::string_view message) {
  failed_ = message;
  in_.clear();
  pos_ = 0;
  box_.clear();
  box_.shrink_to_fit();
  return Failed{message};
}

BoxStreamReader::Next BoxStreamReader::take_box() {
  StreamBox b;
  for (int i = 0; i < 4; ++i) b.type[i] = box_[4 + i];
  b.bytes = std::move(box_);
  box_ = std::string();
  filling_ = false;
  to_end_ = false;
  box_size_ = 0;
  return b;
}

BoxStreamReader::Next BoxStreamReader::next() {
  if (!failed_.empty()) return Failed{failed_};
  if (filling_) {
    if (to_end_) {
      if (box_.size() - 8 >= kMaxToEndContent) return fail(kBoxTooLarge);
      if (!input_ended_) return NeedData{};
      return take_box();
    }
    if (box_.size() < box_size_) return input_ended_ ? fail(kStreamEndedInBox) : Next{NeedData{}};
    return take_box();
  }
  const std::string_view rest = std::string_view(in_).substr(pos_);
  if (rest.size() < 8) return input_ended_ ? Next{EndOfStream{}} : Next{NeedData{}};
  const std::uint32_t size32 = read_be32(rest, 0);
  std::uint64_t size = size32;
  if (size32 == 0) {
    to_end_ = true;
  } else if (size32 == 1) {
    if (rest.size() < 16) return input_ended_ ? fail(kStreamEndedInBox) : Next{NeedData{}};
    size = read_be64(rest, 8);
    if (size < 16) return fail(kInvalid64BitBoxSize);
    if (size > kMaxBoxBytes) return fail(kBoxTooLarge);
  } else if (size32 < 8) {
    return fail(kInvalid32BitBoxSize);
  } else if (size32 > kMaxBoxBytes) {
    return fail(kBoxTooLarge);
  }
  if (!to_end_ && size <= rest.size()) {
    StreamBox b;
    for (int i = 0; i < 4; ++i) b.type[i] = rest[4 + i];
    b.bytes.assign(rest.data(), static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
    return b;
  }
  // The box is longer than what is buffered: it is filled in place from here
  // on, so its bytes are copied once.
  filling_ = true;
  box_size_ = to_end_ ? 0 : size;
  // A box of known size is reserved whole, with kBoxFrontRoom more: it is
  // never copied to grow (a copy held both a while), and a reservation costs
  // nothing resident before the bytes are there.
  box_.reserve(static_cast<std::size_t>(to_end_ ? kFirstReserve : size + kBoxFrontRoom));
  box_.assign(rest.data(),
              to_end_ ? std::min<std::size_t>(rest.size(), kMaxToEndContent + 8) : rest.size());
  in_.clear();
  pos_ = 0;
  return next();
}

}  // namespace corvanta::media
