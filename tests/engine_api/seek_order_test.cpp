// The order in which the engine asks a peer for pieces while several readers
// wait: a peer that speaks the wire protocol itself serves every block and
// records each request as it comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine_api/api_engine.hpp"
#include "engine_api/raw_peer.hpp"

namespace cv::engine_api::test {
namespace {

constexpr int kSeekPiece = 256 * 1024;
constexpr int kPieces = 48;

struct SeekCase {
  const char* name;
  int second_reader_piece;  // where the second reader waits
  int second_reader_from = -1;  // where it read before it jumped there, if it did
};

class EngineSeekOrder : public ::testing::TestWithParam<SeekCase> {};

// Each reader's window is 1 MiB of deadlines (four pieces) and a piece of
// readahead; the first also wants the file's last 1 MiB. The piece a reader
// waits on is asked for before the rest of its own window, the tail and the
// other reader's window, also when it lies inside one of them: a seek while another stream holds a window is not queued
// behind it, and the first pieces of a torrent are not picked at random. A
// reader that jumped back leaves its old piece and deadlines behind too.
TEST_P(EngineSeekOrder, EveryWaitingPieceIsAskedForBeforeAnyWindow) {
  ApiSeeder seeder{{{"movie.bin", int64_t{kPieces} * kSeekPiece}}, kSeekPiece};
  TempDir dir;
  const int peer_port = free_loopback_port();
  Engine engine{(dir.path / "data").string(),
                R"({"deadline_mb": 1, "readahead_mb": 2, "head_keep_mb": 0, "tail_mb": 1,)"
                R"( "peer_port": )" + std::to_string(peer_port) + "}"};
  ASSERT_EQ(engine.start_status(), 0) << engine.start_error();
  ASSERT_EQ(engine.upload(seeder.torrent_bytes()).status, 0);

  // Both readers set their windows, the seek first: a read with its cancel
  // flag already up raises the window and returns at once.
  const int second = GetParam().second_reader_piece;
  const int from = GetParam().second_reader_from;
  const uint8_t cancelled = 1;
  Stream first_stream;
  Stream second_stream;
  // The first plays from the start and keeps the file's tail (1 MiB) wanted.
  open_stream(engine, seeder.hash(), 1, first_stream, 0, 30000, nullptr, true);
  open_stream(engine, seeder.hash(), 1, second_stream, int64_t{from >= 0 ? from : second} * kSeekPiece);
  ASSERT_EQ(first_stream.status, 0) << first_stream.error;
  ASSERT_EQ(second_stream.status, 0) << second_stream.error;
  const auto read_at = [&](Stream& s, int piece) {
    uint8_t byte = 0;
    uint64_t n = 0;
    char* err = nullptr;
    EXPECT_NE(cv_engine_read_stream(s.handle, int64_t{piece} * kSeekPiece, &byte, 1, &cancelled, &n, &err), 0);
    take(err);
  };
  if (from >= 0) read_at(second_stream, from);
  read_at(second_stream, second);
  read_at(first_stream, 0);

  RawPeer peer("127.0.0.2", peer_port, seeder.hash());
  ASSERT_TRUE(peer.connected());
  peer.send_have_all();
  peer.send_unchoke();
  const std::string& file = seeder.file_bytes(0);
  std::size_t served = 0;
  std::vector<int> order;  // pieces in the order of their first request
  const auto asked = [&](int piece) { return std::find(order.begin(), order.end(), piece) != order.end(); };
  // The rest of the new position's deadline run (1 MiB: four pieces).
  std::vector<int> new_run;
  for (int q = second + 1; from >= 0 && q < second + 4; ++q) new_run.push_back(q);
  const bool seen = peer.read_until([&] {
    for (; served < peer.requests().size(); ++served) {
      const auto& r = peer.requests()[served];
      if (std::find(order.begin(), order.end(), r.piece) == order.end()) order.push_back(r.piece);
      peer.send_block(r.piece, r.start,
                      file.substr(static_cast<std::size_t>(r.piece) * kSeekPiece + r.start, r.length));
    }
    return order.size() >= 4 && std::all_of(new_run.begin(), new_run.end(), asked);
  });
  ASSERT_TRUE(seen) << "pieces asked: " << order.size();
  // Until then, nothing of the run the jump left behind was asked for.
  for (int q = from; from >= 0 && q < from + 4; ++q)
    EXPECT_FALSE(asked(q)) << "piece " << q << " of the old position went before the new one's";
  const std::set<int> waited_on = {0, second};
  EXPECT_EQ(std::set<int>(order.begin(), order.begin() + 2), waited_on)
      << "first pieces asked: " << order[0] << ", " << order[1] << ", " << order[2];
  // Every block of both waited-on pieces went out before any other piece's.
  std::size_t last_waited = 0;
  std::size_t first_other = peer.requests().size();
  for (std::size_t i = 0; i < peer.requests().size(); ++i) {
    if (waited_on.count(peer.requests()[i].piece) != 0) last_waited = i;
    else first_other = std::min(first_other, i);
  }
  EXPECT_LT(last_waited, first_other);
}

INSTANTIATE_TEST_SUITE_P(Seeks, EngineSeekOrder,
                         ::testing::Values(SeekCase{"far_ahead", 33}, SeekCase{"last_piece", kPieces - 1},
                                           SeekCase{"inside_the_other_window", 2},
                                           SeekCase{"jumped_back", 10, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::engine_api::test
