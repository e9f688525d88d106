/*
 * Speaks the BitTorrent peer protocol by hand over one blocking TCP connection to 127.0.0.1.
 * Constructing a peer connects, exchanges handshakes and sends the extension handshake, so the
 * send methods can follow at once. Incoming bytes pass from the socket into an inbox, are cut into
 * length-prefixed messages and recorded as state that callers query. Nothing is read in the
 * background: after the constructor, that state changes only while messages are being read. A
 * failed connect, send or receive marks the peer closed, after which sends do nothing.
 */
#include "engine_api/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace cv::engine_api::test {
namespace {

constexpr std::uint8_t kChoke = 0, kUnchoke = 1, kHave = 4, kBitfield = 5, kRequest = 6,
                       kPiece = 7, kHaveAll = 14, kHaveNone = 15, kReject = 16, kExtended = 20;
// The id this peer gives lt_donthave in its extension handshake.
constexpr std::uint8_t kDontHaveId = 7;

// Big-endian, as the wire format wants: 13 becomes 00 00 00 0d.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t get32(const char* p) {
  // Plain char may be signed; without the cast a byte such as 0xff would sign-extend and spoil the
  // other bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

RawPeer::RawPeer(const std::string& source, int port, const std::string& info_hash) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in from{};
  // The port stays zero, so the system picks one, while the bound address is the one the remote
  // side sees.
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    closed_ = true;
    return;
  }
  std::string hs;
  hs.push_back(19);
  hs += "BitTorrent protocol";
  std::string reserved(8, '\0');
  // Have-all, have-none and reject belong to the fast extension, and lt_donthave travels inside
  // extended messages, so both bits are offered.
  reserved[5] = 0x10;  // extension protocol
  reserved[7] = 0x04;  // fast extension
  hs += reserved + unhex(info_hash) + "-CV0000-rawpeer00000";
  send_all(hs);
  // A handshake is 1 + 19 + 8 + 20 + 20 = 68 bytes. Its content is not checked, and bytes received
  // beyond it stay in the inbox as the first messages.
  if (!fill(68, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
    closed_ = true;
    return;
  }
  inbox_.erase(0, 68);
  const std::string ext = "d1:md11:lt_donthavei" + std::to_string(kDontHaveId) + "eee";
  std::string msg;
  // The 2 counts the message id and the extended id, where 0 means the extension handshake.
  put32(msg, static_cast<std::uint32_t>(2 + ext.size()));
  msg.push_back(static_cast<char>(kExtended));
  msg.push_back(0);
  send_all(msg + ext);
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void RawPeer::send_all(const std::string& bytes) {
  std::size_t sent = 0;
  while (!closed_ && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A short send resumes at the first unsent byte.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void RawPeer::send_interested() {
  std::string msg;
  put32(msg, 1);
  msg.push_back(2);
  send_all(msg);
}

void RawPeer::send_have_all() {
  std::string msg;
  put32(msg, 1);
  msg.push_back(static_cast<char>(kHaveAll));
  send_all(msg);
}

void RawPeer::send_unchoke() {
  std::string msg;
  put32(msg, 1);
  msg.push_back(static_cast<char>(kUnchoke));
  send_all(msg);
}

void RawPeer::send_block(int piece, int start, const std::string& bytes) {
  std::string msg;
  // Id, piece and start take 1 + 4 + 4 = 9 bytes, so a 16384-byte block is announced as 16393.
  put32(msg, static_cast<std::uint32_t>(9 + bytes.size()));
  msg.push_back(static_cast<char>(kPiece));
  put32(msg, static_cast<std::uint32_t>(piece));
  put32(msg, static_cast<std::uint32_t>(start));
  send_all(msg + bytes);
}

void RawPeer::request(int piece, int start, int length) {
  std::string msg;
  put32(msg, 13);
  msg.push_back(static_cast<char>(kRequest));
  put32(msg, static_cast<std::uint32_t>(piece));
  put32(msg, static_cast<std::uint32_t>(start));
  put32(msg, static_cast<std::uint32_t>(length));
  send_all(msg);
}

// Returns true once the inbox holds at least n bytes, without touching the socket if it already
// does.
bool RawPeer::fill(std::size_t n, std::chrono::steady_clock::time_point until) {
  while (inbox_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or interrupted poll goes round again, and the deadline check above ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
      closed_ = true;
      return false;
    }
    inbox_.append(buf, static_cast<std::size_t>(r));
  }
  return true;
}

// Partial input stays in the inbox for the next call.
bool RawPeer::read_message(std::chrono::steady_clock::time_point until) {
  if (!fill(4, until)) return false;
  const std::size_t len = get32(inbox_.data());
  // The length is only peeked at until the whole body is here; erasing it earlier would make the
  // next call take body bytes for a length.
  if (!fill(4 + len, until)) return false;
  const std::string body = inbox_.substr(4, len);
  inbox_.erase(0, 4 + len);
  handle(body);
  return true;
}

// Unknown ids and messages too short for their fields are ignored.
void RawPeer::handle(const std::string& body) {
  if (body.empty()) return;  // keep-alive
  const auto id = static_cast<std::uint8_t>(body[0]);
  const char* p = body.data() + 1;
  const std::size_t n = body.size() - 1;
  if (id == kChoke) unchoked_ = false;
  if (id == kUnchoke) unchoked_ = true;
  if (id == kHave && n >= 4) {
    have_.insert(static_cast<int>(get32(p)));
    // A piece reported lost counts again once a new have arrives.
    told_gone_.erase(static_cast<int>(get32(p)));
  }
  if (id == kHaveAll) have_all_ = true;
  if (id == kHaveNone) have_all_ = false;
  // The high bit comes first: piece 10 is bit 5 of byte 1.
  if (id == kBitfield)
    for (std::size_t i = 0; i < n * 8; ++i)
      if ((static_cast<unsigned char>(p[i / 8]) >> (7 - i % 8)) & 1) have_.insert(static_cast<int>(i));
  if (id == kPiece && n >= 8)
    blocks_[{static_cast<int>(get32(p)), static_cast<int>(get32(p + 4))}] = std::string(p + 8, n - 8);
  if (id == kRequest && n >= 12)
    requests_.push_back({static_cast<int>(get32(p)), static_cast<int>(get32(p + 4)),
                         static_cast<int>(get32(p + 8))});
  if (id == kReject && n >= 12) rejects_.insert({static_cast<int>(get32(p)), static_cast<int>(get32(p + 4))});
  // The first payload byte is the extended id, the one this peer chose in its handshake; four
  // bytes of piece index follow.
  if (id == kExtended && n >= 5 && static_cast<std::uint8_t>(p[0]) == kDontHaveId) {
    const int piece = static_cast<int>(get32(p + 1));
    told_gone_.insert(piece);
    have_.erase(piece);
  }
}

bool RawPeer::announces(int piece) const {
  // Checked first because a loss must override have-all: after have-all and a lost piece 3, piece
  // 3 is false and piece 4 true.
  if (told_gone_.count(piece) != 0) return false;
  return have_all_ || have_.count(piece) != 0;
}

bool RawPeer::read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // One deadline covers the whole call, however many messages arrive.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (!connected() || std::chrono::steady_clock::now() >= until) return false;
    if (!read_message(until) && !connected()) return false;
  }
  return true;
}

}  // namespace cv::engine_api::test
