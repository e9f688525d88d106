// The engine against a loopback seeder, through the C interface only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "engine_api/api_engine.hpp"
#include "engine_api/raw_peer.hpp"

namespace cv::engine_api::test {
namespace {

constexpr int kPiece = 262144;

std::string peers_of_seeder(const ApiSeeder& seeder) {
  return R"([{"ip": "127.0.0.1", "port": )" + std::to_string(seeder.port()) + "}]";
}

// Whether the engine lists the seeder as a connected peer (handshake done).
bool seeder_listed(Engine& engine, const ApiSeeder& seeder) {
  char* out = nullptr;
  if (cv_engine_export_peers(engine.get(), seeder.hash().c_str(), &out, nullptr) != 0) return false;
  const auto doc = nlohmann::json::parse(take(out), nullptr, false);
  if (doc.is_array())
    for (const auto& p : doc)
      if (p.value("port", 0) == seeder.port()) return true;
  return false;
}

// Polls until seeder_listed is `listed`; false when 30 s pass first.
bool wait_seeder_listed(Engine& engine, const ApiSeeder& seeder, bool listed = true) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (seeder_listed(engine, seeder) == listed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Reads [offset, offset + len) unless `limit` passes first (the read is
// then cancelled and the answer is empty).
std::string read_within(StreamHandle* stream, int64_t offset, int64_t len,
                        std::chrono::milliseconds limit) {
  uint8_t cancel = 0;
  std::mutex mutex;
  std::condition_variable done_cond;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    if (!done_cond.wait_for(lock, limit, [&] { return done; }))
      std::atomic_ref<uint8_t>(cancel).store(1);
  });
  std::string out(static_cast<std::size_t>(len), '\0');
  int64_t got = 0;
  while (got < len) {
    uint64_t n = 0;
    const int32_t status = cv_engine_read_stream(
        stream, offset + got, reinterpret_cast<uint8_t*>(out.data() + got),
        static_cast<uint64_t>(len - got), &cancel, &n, nullptr);
    if (status != 0 || n == 0) break;
    got += static_cast<int64_t>(n);
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cond.notify_all();
  timer.join();
  return got == len ? out : std::string();
}

// Two files; the larger one spans many pieces and ends inside one.
class EngineSwarm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seeder_ = new ApiSeeder({{"a-episode.bin", 3 * kPiece + 12345}, {"b-extra.bin", 70000}}, kPiece);
  }
  static void TearDownTestSuite() {
    delete seeder_;
    seeder_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(engine.start_status(), 0) << engine.start_error(); }

  static ApiSeeder* seeder_;
  TempDir dir;
  Engine engine{(dir.path / "data").string()};
};
ApiSeeder* EngineSwarm::seeder_ = nullptr;

TEST_F(EngineSwarm, AddByMagnetListGetStatsExportAndRemove) {
  const ApiSeeder& seeder = *seeder_;
  const Answer added = engine.add(seeder.magnet());
  ASSERT_EQ(added.status, 0) << added.error;
  EXPECT_EQ(added.doc()["hash"], seeder.hash());

  const Answer held = engine.get_torrent(seeder.hash(), 30000);
  ASSERT_EQ(held.status, 0) << held.error;
  const auto doc = held.doc();
  EXPECT_EQ(doc["stat"], 3);
  EXPECT_EQ(doc["name"], seeder.name());
  // Engine times are wall-clock seconds.
  const auto now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GT(doc["timestamp"].get<int64_t>(), now - 86400);
  EXPECT_LT(doc["timestamp"].get<int64_t>(), now + 86400);
  ASSERT_EQ(doc["file_stats"].size(), 2u);
  EXPECT_EQ(doc["file_stats"][0]["path"], seeder.name() + "/a-episode.bin");
  EXPECT_EQ(doc["file_stats"][1]["length"], 70000);

  // Upper-case hashes name the same torrent.
  std::string upper = seeder.hash();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(engine.get_torrent(upper, 0).status, 0);

  const Answer listed = engine.list();
  ASSERT_EQ(listed.status, 0);
  ASSERT_EQ(listed.doc().size(), 1u);
  EXPECT_EQ(listed.doc()[0]["hash"], seeder.hash());

  // The seeder shows up among the connected peers once the stream pulls data.
  Stream stream;
  open_stream(engine, seeder.hash(), 2, stream);
  ASSERT_EQ(stream.status, 0) << stream.error;
  EXPECT_EQ(read_range(stream.handle, 0, 70000), seeder.file_bytes(1));
  const std::string want = R"({"ip":"127.0.0.1","port":)" + std::to_string(seeder.port()) + "}";
  std::string peers;
  for (int i = 0; i < 200 && peers.find(want) == std::string::npos; ++i) {
    char* json = nullptr;
    ASSERT_EQ(cv_engine_export_peers(engine.get(), seeder.hash().c_str(), &json, nullptr), 0);
    peers = take(json);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(peers.find(want), std::string::npos) << peers;
  EXPECT_EQ(cv_engine_set_connections(engine.get(), seeder.hash().c_str(), 0, nullptr), 0);
  EXPECT_EQ(cv_engine_set_connections(engine.get(), seeder.hash().c_str(), 50000, nullptr), 0);

  const Answer stats = engine.stats();
  ASSERT_EQ(stats.status, 0);
  EXPECT_EQ(stats.doc()["torrents"], 1);
  EXPECT_EQ(stats.doc()["readers"], 1);
  EXPECT_GT(stats.doc()["payload_bytes"].get<int64_t>(), 0);

  // The exported .torrent names the same torrent when uploaded to another engine.
  uint8_t* buf = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(cv_engine_export_torrent(engine.get(), seeder.hash().c_str(), &buf, &len, nullptr), 0);
  ASSERT_NE(buf, nullptr);
  const std::string exported(reinterpret_cast<char*>(buf), len);
  cv_buffer_free(buf);
  TempDir other_dir;
  Engine other((other_dir.path / "data").string());
  ASSERT_EQ(other.start_status(), 0);
  const Answer uploaded = other.upload(exported);
  ASSERT_EQ(uploaded.status, 0) << uploaded.error;
  EXPECT_EQ(uploaded.doc()["hash"], seeder.hash());
  EXPECT_EQ(uploaded.doc()["stat"], 3);

  cv_engine_close_stream(stream.handle);
  stream.handle = nullptr;
  char* err = nullptr;
  EXPECT_EQ(cv_engine_remove(engine.get(), seeder.hash().c_str(), &err), 0) << take(err);
  EXPECT_EQ(engine.list().json, "[]");
  EXPECT_EQ(engine.get_torrent(seeder.hash(), 0).status, 2);
}

TEST_F(EngineSwarm, UploadConnectAndReadWholeRandomAndAcrossPieces) {
  const ApiSeeder& seeder = *seeder_;
  const Answer uploaded = engine.upload(seeder.torrent_bytes());
  ASSERT_EQ(uploaded.status, 0) << uploaded.error;
  // Elements that are not usable endpoints are skipped.
  const std::string peers = R"([{"ip": "127.0.0.1", "port": 0}, {"ip": "127.0.0.1", "port": 70000},
      {"ip": "127.0.0.1", "port": 6881.5}, {"ip": "127.0.0.1", "port": "1"}, {"ip": "nowhere",
      "port": 1}, 7, )" + peers_of_seeder(seeder).substr(1);
  char* err = nullptr;
  ASSERT_EQ(cv_engine_connect_peers(engine.get(), seeder.hash().c_str(), peers.c_str(), &err), 0)
      << take(err);

  Stream stream;
  open_stream(engine, "magnet:?xt=urn:btih:" + seeder.hash(), 1, stream);
  ASSERT_EQ(stream.status, 0) << stream.error;
  const std::string& file = seeder.file_bytes(0);
  ASSERT_EQ(stream.size, static_cast<int64_t>(file.size()));
  EXPECT_EQ(stream.path, seeder.name() + "/a-episode.bin");
  const std::string whole = read_range(stream.handle, 0, stream.size);
  ASSERT_EQ(whole.size(), file.size());
  EXPECT_TRUE(whole == file) << "the streamed file differs from the seeded one";

  // One read never crosses a piece boundary: 4 MiB at a piece's last 10 bytes gives 10.
  std::vector<uint8_t> big(4 << 20);
  uint64_t n = 0;
  ASSERT_EQ(cv_engine_read_stream(stream.handle, kPiece - 10, big.data(), big.size(), nullptr, &n,
                                  nullptr),
            0);
  ASSERT_EQ(n, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big.data()), 10), file.substr(kPiece - 10, 10));

  std::mt19937 random(7);
  for (int i = 0; i < 40; ++i) {
    const int64_t offset = std::uniform_int_distribution<int64_t>(0, stream.size - 1)(random);
    const int64_t len =
        std::min<int64_t>(std::uniform_int_distribution<int64_t>(1, 2 * kPiece)(random),
                          stream.size - offset);
    EXPECT_EQ(read_range(stream.handle, offset, len), file.substr(offset, len)) << offset;
  }
  struct Edge {
    int64_t offset;
    uint64_t len;
    uint64_t want;
  } edges[] = {
      {0, 0, 0},                                 // nothing asked
      {stream.size, 100, 0},                     // end of file
      {stream.size - 1, 100, 1},                 // last byte
      {3 * kPiece, 1 << 20, 12345},              // the last, short piece
  };
  for (const auto& e : edges) {
    n = 99;
    EXPECT_EQ(cv_engine_read_stream(stream.handle, e.offset, e.len ? big.data() : nullptr, e.len,
                                    nullptr, &n, nullptr),
              0)
        << e.offset;
    EXPECT_EQ(n, e.want) << e.offset;
  }
  err = nullptr;
  EXPECT_EQ(cv_engine_read_stream(stream.handle, -1, big.data(), 10, nullptr, &n, &err), 1);
  EXPECT_EQ(take(err), "invalid arguments");
  err = nullptr;
  EXPECT_EQ(cv_engine_read_stream(stream.handle, 0, nullptr, 10, nullptr, &n, &err), 1);
  EXPECT_EQ(take(err), "invalid arguments");

  // Negative offsets count back from the end; index 0 names no file of two.
  Stream from_end;
  open_stream(engine, seeder.hash(), 1, from_end, -100);
  ASSERT_EQ(from_end.status, 0) << from_end.error;
  Stream bad_index;
  open_stream(engine, seeder.hash(), 0, bad_index);
  EXPECT_EQ(bad_index.status, 2);
  EXPECT_EQ(bad_index.error, "no such file in the torrent");
  Stream past;
  open_stream(engine, seeder.hash(), 3, past);
  EXPECT_EQ(past.status, 2);
}

// A torrent with metadata and no peer: reads wait until cancelled or stopped.
class EngineNoPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.start_status(), 0) << engine.start_error();
    const Answer up = engine.upload(seeder.torrent_bytes());
    ASSERT_EQ(up.status, 0) << up.error;
    open_stream(engine, seeder.hash(), 1, stream);
    ASSERT_EQ(stream.status, 0) << stream.error;
  }
  // The seeder's swarm is never told to the engine.
  ApiSeeder seeder{{{"lonely.bin", 2 * kPiece}}, kPiece};
  TempDir dir;
  Engine engine{(dir.path / "data").string()};
  Stream stream;
};

TEST_F(EngineNoPeers, CancelEndsAWaitingRead) {
  uint8_t cancel = 0;
  std::vector<uint8_t> buf(1000);
  uint64_t n = 5;
  char* err = nullptr;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic_ref<uint8_t>(cancel).store(1);
  });
  const int32_t status =
      cv_engine_read_stream(stream.handle, 0, buf.data(), buf.size(), &cancel, &n, &err);
  setter.join();
  EXPECT_EQ(status, 4);
  EXPECT_EQ(take(err), "stream read cancelled");
  EXPECT_EQ(n, 0u);
}

TEST_F(EngineNoPeers, BeginStopEndsAWaitingRead) {
  std::vector<uint8_t> buf(1000);
  uint64_t n = 5;
  char* err = nullptr;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cv_engine_begin_stop(engine.get());
  });
  const int32_t status =
      cv_engine_read_stream(stream.handle, kPiece, buf.data(), buf.size(), nullptr, &n, &err);
  stopper.join();
  EXPECT_EQ(status, 4);
  EXPECT_EQ(take(err), "stream read cancelled");
}

// Counts the calls of a wake-up armed by cv_engine_try_read_stream.
struct WakeCount {
  static void count(void* context) { static_cast<WakeCount*>(context)->calls.fetch_add(1); }
  // Polls until `n` calls came (false after 30 s), then a moment more for
  // any extra call to show.
  bool reaches(int n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (calls.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::atomic<int> calls{0};
};

struct TryAnswer {
  int32_t status = -1;
  std::string error;
  uint64_t n = 0;
};

TryAnswer try_read(StreamHandle* stream, int64_t offset, std::vector<uint8_t>& buf, WakeCount* wake,
                   const uint8_t* cancel = nullptr) {
  TryAnswer a;
  char* err = nullptr;
  a.status = cv_engine_try_read_stream(stream, offset, buf.data(), buf.size(), cancel,
                                       wake ? &WakeCount::count : nullptr, wake, &a.n, &err);
  a.error = take(err);
  return a;
}

TEST_F(EngineNoPeers, ATryForDataNotThereArmsAWakeUpThatThePieceFires) {
  std::vector<uint8_t> buf(1000);
  WakeCount first;
  const TryAnswer waiting = try_read(stream.handle, 0, buf, &first);
  ASSERT_EQ(waiting.status, 6);
  EXPECT_EQ(waiting.error, "stream data not here yet");
  EXPECT_EQ(waiting.n, 0u);
  EXPECT_EQ(first.calls.load(), 0) << "woken with nothing there";
  char* err = nullptr;
  ASSERT_EQ(cv_engine_connect_peers(engine.get(), seeder.hash().c_str(),
                                    peers_of_seeder(seeder).c_str(), &err),
            0)
      << take(err);
  ASSERT_TRUE(first.reaches(1)) << "the piece came without a wake-up";
  WakeCount second;
  const TryAnswer read = try_read(stream.handle, 0, buf, &second);
  ASSERT_EQ(read.status, 0) << read.error;
  ASSERT_EQ(read.n, buf.size());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), seeder.file_bytes(0).substr(0, buf.size()));
  cv_engine_close_stream(stream.handle);
  stream.handle = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second.calls.load(), 0) << "a try that read armed a wake-up";
  EXPECT_EQ(first.calls.load(), 1) << "a wake-up came more than once";
}

TEST_F(EngineNoPeers, AWakeUpNoPieceFiresComesOnceFromEachOtherEnd) {
  enum class End { next_try, stream_closed, engine_stops };  // the stop last: it ends the engine
  for (const End end : {End::next_try, End::stream_closed, End::engine_stops}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto own = std::make_unique<Stream>();
    open_stream(engine, seeder.hash(), 1, *own);
    ASSERT_EQ(own->status, 0) << own->error;
    std::vector<uint8_t> buf(1000);
    WakeCount first;
    ASSERT_EQ(try_read(own->handle, 0, buf, &first).status, 6);
    switch (end) {
      case End::next_try: {
        WakeCount second;
        EXPECT_EQ(try_read(own->handle, kPiece, buf, &second).status, 6);
        EXPECT_TRUE(first.reaches(1)) << "the replaced wake-up never came";
        EXPECT_EQ(second.calls.load(), 0);
        own.reset();
        EXPECT_TRUE(second.reaches(1)) << "closing did not fire the second";
        break;
      }
      case End::stream_closed:
        own.reset();
        EXPECT_TRUE(first.reaches(1));
        break;
      case End::engine_stops: {
        cv_engine_begin_stop(engine.get());
        EXPECT_TRUE(first.reaches(1));
        // After the stop nothing is armed: the try answers at once.
        WakeCount after;
        const TryAnswer stopped = try_read(own->handle, 0, buf, &after);
        EXPECT_EQ(stopped.status, 4);
        EXPECT_EQ(stopped.error, "stream read cancelled");
        own.reset();
        EXPECT_EQ(after.calls.load(), 0);
        break;
      }
    }
    own.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(first.calls.load(), 1) << "a wake-up came more than once";
  }
}

TEST_F(EngineNoPeers, ATryWithARaisedFlagOrBadArgumentsArmsNothing) {
  std::vector<uint8_t> buf(1000);
  WakeCount wake;
  const uint8_t raised = 1;
  const TryAnswer cancelled = try_read(stream.handle, 0, buf, &wake, &raised);
  EXPECT_EQ(cancelled.status, 4);
  EXPECT_EQ(cancelled.error, "stream read cancelled");
  uint64_t n = 0;
  EXPECT_EQ(cv_engine_try_read_stream(stream.handle, -1, buf.data(), buf.size(), nullptr,
                                      &WakeCount::count, &wake, &n, nullptr),
            1);
  EXPECT_EQ(cv_engine_try_read_stream(nullptr, 0, buf.data(), buf.size(), nullptr,
                                      &WakeCount::count, &wake, &n, nullptr),
            1);
  // Past the end and empty reads answer 0 at once.
  EXPECT_EQ(try_read(stream.handle, 2 * kPiece, buf, &wake).status, 0);
  // Without a wake-up a try only answers.
  EXPECT_EQ(try_read(stream.handle, 0, buf, nullptr).status, 6);
  cv_engine_close_stream(stream.handle);
  stream.handle = nullptr;
  EXPECT_EQ(wake.calls.load(), 0);
}

TEST(EngineRestart, KeepsTheTorrentWithItsMetadataWithoutTheSeeder) {
  TempDir dir;
  const std::string data = (dir.path / "data").string();
  std::string hash;
  std::string name;
  {
    ApiSeeder seeder({{"kept.bin", kPiece + 1}}, kPiece);
    hash = seeder.hash();
    name = seeder.name();
    Engine first(data);
    ASSERT_EQ(first.start_status(), 0) << first.start_error();
    ASSERT_EQ(first.add(seeder.magnet()).status, 0);
    ASSERT_EQ(first.get_torrent(hash, 30000).doc()["stat"], 3);
    // The .torrent data reaches the record once metadata is known.
    uint8_t* buf = nullptr;
    uint64_t len = 0;
    ASSERT_EQ(cv_engine_export_torrent(first.get(), hash.c_str(), &buf, &len, nullptr), 0);
    const std::string bytes(reinterpret_cast<char*>(buf), len);
    cv_buffer_free(buf);
    ASSERT_EQ(first.upload(bytes).status, 0);
  }
  Engine second(data);
  ASSERT_EQ(second.start_status(), 0) << second.start_error();
  const Answer held = second.get_torrent(hash, 0);
  ASSERT_EQ(held.status, 0) << held.error;
  EXPECT_EQ(held.doc()["stat"], 3);
  EXPECT_EQ(held.doc()["name"], name);

  // restore_records false starts empty from the same records.
  second.stop();
  Engine third(data, R"({"restore_records": false})");
  ASSERT_EQ(third.start_status(), 0) << third.start_error();
  EXPECT_EQ(third.list().json, "[]");
}

// A stored torrent comes back with nothing wanted. Its handshake must not say
// "upload only" (the seed closes the connection, and libtorrent would not dial
// it again for its reconnect time): the first read after every restart answers
// within seconds.
TEST(EngineRestart, AStoredTorrentStreamsAtOnceAfterEveryRestart) {
  ApiSeeder seeder({{"again.bin", 6 * kPiece + 99}}, kPiece);
  TempDir dir;
  const std::string data = (dir.path / "data").string();
  {
    Engine first(data);
    ASSERT_EQ(first.start_status(), 0) << first.start_error();
    ASSERT_EQ(first.upload(seeder.torrent_bytes()).status, 0);
  }
  const std::string& file = seeder.file_bytes(0);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    Engine engine(data);
    ASSERT_EQ(engine.start_status(), 0) << engine.start_error();
    ASSERT_EQ(engine.get_torrent(seeder.hash(), 0).status, 0);
    char* err = nullptr;
    ASSERT_EQ(cv_engine_connect_peers(engine.get(), seeder.hash().c_str(),
                                      peers_of_seeder(seeder).c_str(), &err),
              0)
        << take(err);
    // The handshakes are done before the player asks for anything.
    ASSERT_TRUE(wait_seeder_listed(engine, seeder));
    Stream stream;
    open_stream(engine, seeder.hash(), 1, stream);
    ASSERT_EQ(stream.status, 0) << stream.error;
    const int64_t at = (round % 6) * int64_t{kPiece} + 17;
    EXPECT_TRUE(read_within(stream.handle, at, 1000, std::chrono::seconds(8)) == file.substr(at, 1000));
  }
}

// A file several times the memory budget read to its end through one
// stream: the torrent then counts every piece as had, most of them evicted,
// and the seed has closed the connection between two seeds.
// A file four times the memory budget, read to its end: most of its pieces
// are evicted while libtorrent still counts them as had.
class EngineEviction : public ::testing::Test {
 protected:
  static constexpr int kBigPiece = 1 << 20;
  static constexpr int kBlock = 16384;
  void SetUp() override {
    ASSERT_EQ(engine.start_status(), 0) << engine.start_error();
    ASSERT_EQ(engine.add(seeder.magnet()).status, 0);
    open_stream(engine, seeder.hash(), 1, stream);
    ASSERT_EQ(stream.status, 0) << stream.error;
    for (int64_t at = 0; at < stream.size; at += kBigPiece) {
      const int64_t n = std::min<int64_t>(kBigPiece, stream.size - at);
      ASSERT_TRUE(read_range(stream.handle, at, n) == file().substr(at, n)) << at;
    }
    // The seed keeps the connection: the engine never looked complete to it.
    ASSERT_TRUE(wait_seeder_listed(engine, seeder));
    engine_side = seeder.peer_addresses();
    ASSERT_EQ(engine_side.size(), 1u);
  }
  const std::string& file() const { return seeder.file_bytes(0); }
  // Whether the seed still has the engine's first connection (a recheck or
  // a redial would have replaced it).
  bool still_connected() const {
    const auto now = seeder.peer_addresses();
    return std::find(now.begin(), now.end(), engine_side.at(0)) != now.end();
  }
  int pieces() const { return static_cast<int>((file().size() + kBigPiece - 1) / kBigPiece); }
  std::string block(int piece, int start, int length) const {
    return file().substr(static_cast<std::size_t>(piece) * kBigPiece + start, length);
  }
  int block_length(int piece, int start) const {
    const auto end = std::min<int64_t>(static_cast<int64_t>(file().size()),
                                       static_cast<int64_t>(piece) * kBigPiece + start + kBlock);
    return static_cast<int>(end - (static_cast<int64_t>(piece) * kBigPiece + start));
  }

  ApiSeeder seeder{{{"long.bin", 40 * int64_t{kBigPiece} + 321}}, kBigPiece};
  TempDir dir;
  const int peer_port = free_loopback_port();
  Engine engine{(dir.path / "data").string(),
                R"({"mem_total_mb": 10, "mem_per_torrent_mb": 10, "readahead_mb": 3,)"
                R"( "deadline_mb": 2, "head_keep_mb": 0, "tail_mb": 0, "upload_kbit": 1000000,)"
                R"( "peer_port": )" + std::to_string(peer_port) + "}"};
  Stream stream;
  std::vector<std::string> engine_side;  // the engine's connection, as the seed sees it
};

// A seek back to the evicted start is answered over the connection the
// engine already has: no recheck, no redial.
TEST_F(EngineEviction, ASeekBackToTheStartAfterTheEndAnswersOverTheSameConnection) {
  EXPECT_TRUE(read_within(stream.handle, 0, 1000, std::chrono::seconds(20)) == file().substr(0, 1000));
  EXPECT_TRUE(read_within(stream.handle, 0, 3 * kBigPiece, std::chrono::seconds(30)) ==
              file().substr(0, 3 * kBigPiece));
  EXPECT_TRUE(still_connected());
}

// With no peer left to refetch from (a seed does not stay connected to a
// torrent that looks complete), the seek back falls back to a recheck and a
// redial of the seed.
TEST_F(EngineEviction, ASeekBackWithNoPeerLeftIsAnsweredAfterARecheck) {
  seeder.drop_connections();
  ASSERT_TRUE(wait_seeder_listed(engine, seeder, false));
  EXPECT_TRUE(read_within(stream.handle, 0, 1000, std::chrono::seconds(30)) == file().substr(0, 1000));
  EXPECT_FALSE(still_connected());
}

// A peer downloading from the engine that asks for evicted pieces (more
// often than libtorrent tolerates failed reads) is refused them and told
// they are gone, gets every held block right, keeps its connection, and
// hears when a refetched piece is back.
TEST_F(EngineEviction, ADownloadingPeerAskingForEvictedPiecesKeepsItsConnection) {
  RawPeer peer("127.0.0.2", peer_port, seeder.hash());
  ASSERT_TRUE(peer.connected());
  peer.send_interested();
  ASSERT_TRUE(peer.read_until([&] { return peer.unchoked(); }));
  // Told of the evicted start before asking for anything.
  ASSERT_TRUE(peer.read_until([&] { return peer.told_gone().count(0) == 1; }));
  constexpr int kBlocksPerPiece = 8;
  std::size_t asked = 0;
  for (int piece = 0; piece < pieces(); ++piece)
    for (int b = 0; b < kBlocksPerPiece; ++b) {
      const int start = b * kBlock;
      if (static_cast<std::size_t>(piece) * kBigPiece + start >= file().size()) break;
      peer.request(piece, start, block_length(piece, start));
      ++asked;
    }
  ASSERT_TRUE(peer.read_until([&] { return peer.blocks().size() + peer.rejects().size() >= asked; },
                              std::chrono::seconds(60)))
      << "connected: " << peer.connected() << ", blocks " << peer.blocks().size() << ", rejects "
      << peer.rejects().size();
  EXPECT_GT(peer.rejects().size(), 100u);
  for (const auto& [at, bytes] : peer.blocks())
    EXPECT_TRUE(bytes == block(at.first, at.second, block_length(at.first, at.second)))
        << at.first << "/" << at.second;
  for (const auto& at : peer.rejects()) EXPECT_EQ(peer.told_gone().count(at.first), 1u) << at.first;

  // The start comes back for a reader; the peer hears so and is served it.
  ASSERT_EQ(peer.told_gone().count(0), 1u);
  ASSERT_TRUE(read_within(stream.handle, 0, 1000, std::chrono::seconds(20)) == file().substr(0, 1000));
  ASSERT_TRUE(peer.read_until([&] { return peer.announces(0); }));
  const int start = kBlocksPerPiece * kBlock;
  peer.request(0, start, kBlock);
  ASSERT_TRUE(peer.read_until([&] { return peer.blocks().count({0, start}) == 1; }));
  EXPECT_TRUE(peer.blocks().at({0, start}) == block(0, start, kBlock));
  EXPECT_TRUE(peer.connected());
  EXPECT_TRUE(still_connected());
}

// Stopping while several streams download: the disk's hash jobs still in
// flight must finish before the session tears its io_context down.
TEST(EngineStop, WhileStreamsDownloadEndsCleanlyEveryTime) {
  constexpr int kBigPiece = 1 << 20;
  ApiSeeder seeder({{"busy.bin", 24 * int64_t{kBigPiece}}}, kBigPiece);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    TempDir dir;
    Engine engine((dir.path / "data").string());
    ASSERT_EQ(engine.start_status(), 0) << engine.start_error();
    ASSERT_EQ(engine.add(seeder.magnet()).status, 0);
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 4; ++i) {
      streams.push_back(std::make_unique<Stream>());
      open_stream(engine, seeder.hash(), 1, *streams.back(), i * 6 * int64_t{kBigPiece});
      ASSERT_EQ(streams.back()->status, 0) << streams.back()->error;
    }
    std::atomic<int> first_bytes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
      readers.emplace_back([&, i] {
        std::vector<uint8_t> buf(1 << 16);
        bool counted = false;
        for (int64_t at = i * 6 * int64_t{kBigPiece};;) {
          uint64_t n = 0;
          if (cv_engine_read_stream(streams[i]->handle, at, buf.data(), buf.size(), nullptr, &n,
                                    nullptr) != 0 || n == 0)
            return;
          if (!counted) ++first_bytes;
          counted = true;
          at += static_cast<int64_t>(n);
        }
      });
    // Stop once every stream is under way (pieces arriving and hashing).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (first_bytes.load() < 4 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(first_bytes.load(), 4);
    cv_engine_begin_stop(engine.get());
    for (auto& t : readers) t.join();
    streams.clear();
    engine.stop();
  }
}

// The peers a magnet names are dialled whether the torrent is new, already
// held, or known only from its stored .torrent.
TEST(EngineLinkPeers, AreConnectedOnEveryAddAndReAdd) {
  enum class Before { nothing, held, stored };
  for (const Before before : {Before::nothing, Before::held, Before::stored}) {
    SCOPED_TRACE(static_cast<int>(before));
    ApiSeeder seeder({{"named.bin", 2 * kPiece + 5}}, kPiece);
    TempDir dir;
    const std::string data = (dir.path / "data").string();
    if (before == Before::stored) {
      Engine first(data);
      ASSERT_EQ(first.start_status(), 0) << first.start_error();
      ASSERT_EQ(first.upload(seeder.torrent_bytes()).status, 0);
    }
    Engine engine(data, R"({"restore_records": false})");
    ASSERT_EQ(engine.start_status(), 0) << engine.start_error();
    if (before == Before::held) {
      ASSERT_EQ(engine.upload(seeder.torrent_bytes()).status, 0);
    }
    const Answer added = engine.add(seeder.magnet());
    ASSERT_EQ(added.status, 0) << added.error;
    EXPECT_TRUE(wait_seeder_listed(engine, seeder));
    Stream stream;
    open_stream(engine, seeder.hash(), 1, stream);
    ASSERT_EQ(stream.status, 0) << stream.error;
    EXPECT_TRUE(read_within(stream.handle, 0, 5000, std::chrono::seconds(20)) ==
                seeder.file_bytes(0).substr(0, 5000));
  }
}

}  // namespace
}  // namespace cv::engine_api::test
