#pragma once
// A downloading peer that speaks the BitTorrent wire protocol itself (fast
// extension and libtorrent's dont-have extension), so a test sees exactly
// what the engine announces and answers, message by message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cv::engine_api::test {

class RawPeer {
 public:
  struct Request {
    int piece = 0;
    int start = 0;
    int length = 0;
  };

  // Dials 127.0.0.1:`port` from `source` (another loopback address, so the
  // engine does not take it for a second connection of a peer it has) and
  // exchanges handshakes for the 40-hex-digit `info_hash`. connected() tells
  // whether that worked.
  RawPeer(const std::string& source, int port, const std::string& info_hash);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return fd_ >= 0 && !closed_; }
  void send_interested();
  void request(int piece, int start, int length);
  // As a seed: tells the engine it has every piece and may ask, and answers
  // a request with the block's bytes.
  void send_have_all();
  void send_unchoke();
  void send_block(int piece, int start, const std::string& bytes);

  // Reads messages until `done` holds (true), the connection closes or
  // `limit` passes (false).
  bool read_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

  bool unchoked() const { return unchoked_; }
  // What the engine says it has: have-all or a bitfield, then have and
  // dont-have messages.
  bool announces(int piece) const;
  const std::set<int>& told_gone() const { return told_gone_; }
  // Answers by (piece, start): the block's bytes, or rejects.
  const std::map<std::pair<int, int>, std::string>& blocks() const { return blocks_; }
  const std::set<std::pair<int, int>>& rejects() const { return rejects_; }
  // The engine's requests, in the order they came.
  const std::vector<Request>& requests() const { return requests_; }

 private:
  bool read_message(std::chrono::steady_clock::time_point until);
  // Reads until the inbox holds `n` bytes; false on close or time out.
  bool fill(std::size_t n, std::chrono::steady_clock::time_point until);
  void send_all(const std::string& bytes);
  void handle(const std::string& body);

  int fd_ = -1;
  std::string inbox_;
  bool closed_ = false;
  bool unchoked_ = false;
  bool have_all_ = false;
  std::set<int> have_;
  std::set<int> told_gone_;
  std::map<std::pair<int, int>, std::string> blocks_;
  std::set<std::pair<int, int>> rejects_;
  std::vector<Request> requests_;
};

}  // namespace cv::engine_api::test
