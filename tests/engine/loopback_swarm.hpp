#pragma once
// A loopback swarm for engine tests: files with a position-addressable byte
// pattern, a seeder session with libtorrent's default storage and a
// downloading session on MemDiskIO, both on 127.0.0.1 only.
#include <utility>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "storage/evictor.hpp"
#include "storage/mem_storage.hpp"
#include "support/seed_session.hpp"

namespace cv::engine::test {

// Byte at `offset` of file number `file` (the pattern never repeats across files).
std::uint8_t pattern_byte(int file, std::int64_t offset);
// True when data equals the pattern of `file` from `offset`.
bool matches_pattern(int file, std::int64_t offset, const char* data, std::int64_t size);

// Polls `done` until true or `limit` passes; the answer is done().
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

lt::settings_pack loopback_settings();

struct SwarmFile {
  std::string name;
  std::int64_t size;
};

// Files written into a fresh temp directory and a torrent made over them.
struct TorrentData {
  TorrentData(const std::vector<SwarmFile>& files, int piece_length, bool hybrid);
  ~TorrentData();
  std::filesystem::path dir;
  std::shared_ptr<const lt::torrent_info> info;
  // libtorrent file index of the n-th data file (pad files skipped).
  std::vector<int> data_files;
};

class Seeder {
 public:
  // seed_mode skips the initial check (pieces are hashed when first sent).
  Seeder(const TorrentData& data, bool seed_mode);
  ~Seeder();
  lt::tcp::endpoint endpoint() const;
  // Caps what the seeder sends, so a fetch lasts long enough to watch.
  void limit_upload(int bytes_per_second);
  // As libtorrent seeds by default: a connection to a peer that has every
  // piece is closed as redundant.
  void close_redundant_connections();
  lt::torrent_handle handle;

 private:
  std::unique_ptr<cv::test_support::SeedSession> session_;
};

class Downloader {
 public:
  // With the engine's peer plugin, evicted pieces libtorrent still counts
  // as had are fetched again for readers, as in the engine.
  explicit Downloader(bool stream_plugin = false);
  ~Downloader();
  // Added the way the registry adds: nothing wanted until a reader asks.
  lt::torrent_handle add(const TorrentData& data, bool want_nothing = true);
  // The same with other metadata of that torrent (say, without piece layers).
  lt::torrent_handle add_info(std::shared_ptr<const lt::torrent_info> info,
                              bool want_nothing = true);
  // As a magnet naming its v1 hash adds it: the metadata comes from peers.
  lt::torrent_handle add_magnet(const TorrentData& data);
  // Removes the torrent and waits until libtorrent has let it go.
  bool remove(const lt::torrent_handle& handle);
  StoragePtr storage_of(const TorrentData& data) const;
  // Runs the evictor over this session's torrents every `period` until stopped.
  void start_evictor(Evictor& evictor, std::chrono::milliseconds period);
  std::set<int> hash_failures() const;
  // Piece-layer hashes received from peers (peer logging must be on).
  int hashes_received() const { return hashes_received_.load(); }
  void log_peer_messages();
  // As the engine dials: uTP first, TCP once a uTP dial is silent for 1 s.
  void dial_utp_first();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  lt::session& session() { return *session_; }

 private:
  void pump_alerts();
  std::unique_ptr<lt::session> session_;
  std::thread alert_thread_;
  std::thread evictor_thread_;
  std::atomic<bool> quit_{false};
  mutable std::mutex mutex_;
  std::set<int> hash_failed_;
  std::atomic<int> hashes_received_{0};
  std::vector<std::pair<lt::torrent_handle, std::shared_ptr<const lt::torrent_info>>> torrents_;
};

}  // namespace cv::engine::test
