/*
 * Builds the bytes of BitTorrent peer messages. framed() handles messages made of an id and 32-bit
 * fields, while dont_have() is put together by hand because a one-byte extension id comes before
 * its piece number.
 */
#include "peers/wire.hpp"

namespace cv::engine::wire {
namespace {

// Highest byte first, the order the protocol uses: 13 becomes 00 00 00 0d.
void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

std::string framed(std::uint8_t id, std::initializer_list<int> fields) {
  std::string out;
  // The length counts the id and the fields but not itself: a request has 1 + 4 * 3 = 13, so 17
  // bytes in all, and interested has 1.
  put32(out, static_cast<std::uint32_t>(1 + 4 * fields.size()));
  out.push_back(static_cast<char>(id));
  for (const int f : fields) put32(out, static_cast<std::uint32_t>(f));
  return out;
}

constexpr std::uint8_t kInterested = 2;
constexpr std::uint8_t kNotInterested = 3;
constexpr std::uint8_t kHave = 4;
constexpr std::uint8_t kRequest = 6;
constexpr std::uint8_t kCancel = 8;
constexpr std::uint8_t kReject = 16;
constexpr std::uint8_t kExtended = 20;

}  // namespace

std::string interested() { return framed(kInterested, {}); }
std::string not_interested() { return framed(kNotInterested, {}); }
std::string have(int piece) { return framed(kHave, {piece}); }
std::string request(int piece, int start, int length) {
  return framed(kRequest, {piece, start, length});
}
std::string cancel(int piece, int start, int length) {
  return framed(kCancel, {piece, start, length});
}
std::string reject(int piece, int start, int length) {
  return framed(kReject, {piece, start, length});
}

std::string dont_have(int extension_id, int piece) {
  std::string out;
  // One byte for the extended id, one for the peer's extension id and four for the piece.
  put32(out, 6);
  out.push_back(static_cast<char>(kExtended));
  out.push_back(static_cast<char>(extension_id & 0xff));
  put32(out, static_cast<std::uint32_t>(piece));
  return out;
}

}  // namespace cv::engine::wire
