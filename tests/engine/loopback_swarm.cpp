/*
 * Builds test files whose bytes are a pure function of file number and offset, makes a torrent
 * over them, and moves it between a seeding session and a downloading session in one process. The
 * shared pattern lets a reader check any byte range without opening the files. TorrentData must
 * exist first, since both sessions take its metadata and the seeder also its directory. The
 * downloader runs an alert thread and, on request, an evictor thread; they share the torrent list
 * and the hash failures under one mutex and end through one quit flag.
 */
#include "loopback_swarm.hpp"

#include <fstream>

#include <libtorrent/session_params.hpp>

#include "peers/stream_peer_plugin.hpp"
#include "storage/mem_disk_io.hpp"
#include "storage/mem_globals.hpp"
#include "storage/v2_recheck.hpp"

namespace cv::engine::test {
namespace {

// Stateless mixing: every step can be reversed, so different inputs give different words, and
// neighbouring inputs give words that look unrelated.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The file number sits from bit 48 up and the word index below it, so inputs stay distinct while
// the index is under 2^48 and the file number under 2^16.
std::uint64_t pattern_word(int file, std::int64_t word) {
  return splitmix((static_cast<std::uint64_t>(file) << 48) ^ static_cast<std::uint64_t>(word));
}

}  // namespace

std::uint8_t pattern_byte(int file, std::int64_t offset) {
  // Bytes come from the low end of the word first, whatever the host's byte order: offset 10 is
  // word 1 shifted right by 16 bits.
  return static_cast<std::uint8_t>(pattern_word(file, offset / 8) >> (8 * (offset % 8)));
}

bool matches_pattern(int file, std::int64_t offset, const char* data, std::int64_t size) {
  // No offset from zero up has word index -1, so the first pass computes a word even when the
  // range starts in the middle of one.
  std::int64_t word = -1;
  std::uint64_t bits = 0;
  for (std::int64_t i = 0; i < size; ++i) {
    const std::int64_t at = offset + i;
    if (at / 8 != word) {
      word = at / 8;
      bits = pattern_word(file, word);
    }
    if (static_cast<std::uint8_t>(data[i]) != static_cast<std::uint8_t>(bits >> (8 * (at % 8))))
      return false;
  }
  return true;
}

namespace {

// Must pick bytes exactly as pattern_byte and matches_pattern do, or correct downloads would
// compare as wrong.
void fill_pattern(int file, std::int64_t offset, char* out, std::int64_t size) {
  std::int64_t word = -1;
  std::uint64_t bits = 0;
  for (std::int64_t i = 0; i < size; ++i) {
    const std::int64_t at = offset + i;
    if (at / 8 != word) {
      word = at / 8;
      bits = pattern_word(file, word);
    }
    out[i] = static_cast<char>(bits >> (8 * (at % 8)));
  }
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return cv::test_support::wait_until(done, limit);
}

lt::settings_pack loopback_settings() {
  lt::settings_pack s = cv::test_support::loopback_pack(false);
  s.set_bool(lt::settings_pack::close_redundant_connections, false);
  // These three are in seconds; short values let a test get past a lost peer or a stalled request
  // quickly.
  s.set_int(lt::settings_pack::min_reconnect_time, 1);
  s.set_int(lt::settings_pack::request_timeout, 5);
  s.set_int(lt::settings_pack::piece_timeout, 5);
  // -1 lifts the limit, so no torrent of a test waits in libtorrent's queue.
  s.set_int(lt::settings_pack::active_downloads, -1);
  s.set_int(lt::settings_pack::active_seeds, -1);
  s.set_int(lt::settings_pack::active_limit, -1);
  // libtorrent discards alerts once its queue is full, and a discarded one would be missing from
  // the hash failures and counts.
  s.set_int(lt::settings_pack::alert_queue_size, 100000);
  // As the engine runs: a short session tick for the deadline picker.
  s.set_int(lt::settings_pack::tick_interval, 100);
  s.set_int(lt::settings_pack::request_queue_time, 1);
  s.set_int(lt::settings_pack::whole_pieces_threshold, 2);
  s.set_bool(lt::settings_pack::strict_end_game_mode, false);
  // Peer logging is left out here; hashes_received() stays at 0 until log_peer_messages() adds it.
  s.set_int(lt::settings_pack::alert_mask, static_cast<int>(
      lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage |
      lt::alert_category::piece_progress));
  return s;
}

TorrentData::TorrentData(const std::vector<SwarmFile>& files, int piece_length, bool hybrid) {
  dir = cv::test_support::fresh_temp_dir("engine-swarm");
  std::filesystem::create_directories(dir / "t");
  for (std::size_t n = 0; n < files.size(); ++n) {
    std::ofstream out(dir / "t" / files[n].name, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::int64_t at = 0; at < files[n].size;) {
      // The last chunk is cut to what remains: 1500000 bytes are written as 1048576 and then
      // 451424. An empty file skips the loop but is still created.
      const std::int64_t len = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()),
                                                      files[n].size - at);
      // The pattern number is the position in the caller's list, not libtorrent's file index.
      fill_pattern(static_cast<int>(n), at, chunk.data(), len);
      out.write(chunk.data(), len);
      at += len;
    }
  }
  info = cv::test_support::make_torrent_of(dir / "t", piece_length,
                                          hybrid ? cv::test_support::TorrentFormat::hybrid
                                                 : cv::test_support::TorrentFormat::v1)
             .info;
  // add_files orders files by name; map pattern numbers through the names.
  const auto& st = info->files();
  // The outer loop follows the caller's order, so data_files[n] is the libtorrent index of the
  // file holding pattern n. This needs the names to be distinct.
  for (std::size_t n = 0; n < files.size(); ++n)
    for (const lt::file_index_t f : st.file_range())
      if (!st.pad_file_at(f) && st.file_name(f) == files[n].name) data_files.push_back(static_cast<int>(f));
}

TorrentData::~TorrentData() {
  // With an error code, a directory that cannot be removed does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Seeder::Seeder(const TorrentData& data, bool seed_mode)
    : session_(std::make_unique<cv::test_support::SeedSession>(loopback_settings())) {
  session_->seed(data.info, data.dir, seed_mode);
  handle = session_->handles().back();
}

Seeder::~Seeder() = default;

void Seeder::limit_upload(int bytes_per_second) {
  // Loopback peers are in the local class, which the global limit spares.
  auto& ses = session_->session();
  // The class is read first because setting it replaces the whole description; only the upload
  // limit is to change.
  auto local = ses.get_peer_class(lt::session::local_peer_class_id);
  local.upload_limit = bytes_per_second;
  ses.set_peer_class(lt::session::local_peer_class_id, local);
}

void Seeder::close_redundant_connections() {
  lt::settings_pack s;
  // Applying a pack changes only the settings it holds, so the rest of loopback_settings() stays
  // in force.
  s.set_bool(lt::settings_pack::close_redundant_connections, true);
  session_->session().apply_settings(s);
}

lt::tcp::endpoint Seeder::endpoint() const {
  return {lt::make_address("127.0.0.1"), static_cast<unsigned short>(session_->port())};
}

Downloader::Downloader(bool stream_plugin) {
  lt::session_params params(loopback_settings());
  params.disk_io_constructor = mem_disk_constructor(2, stop);
  if (stream_plugin) params.extensions.push_back(stream_peer_plugin());
  session_ = std::make_unique<lt::session>(std::move(params));
  // Started last, because pump_alerts() uses session_ at once.
  alert_thread_ = std::thread([this] { pump_alerts(); });
}

Downloader::~Downloader() {
  // Both flags are set before the storages are woken, so whoever wakes finds the stop already
  // requested. The joins come before the session is destroyed because both threads work with it or
  // its handles. They can take up to one evictor period plus a 100 ms alert wait.
  quit_ = true;
  stop->store(true);
  wake_all_storages();
  if (evictor_thread_.joinable()) evictor_thread_.join();
  if (alert_thread_.joinable()) alert_thread_.join();
  session_.reset();
}

lt::torrent_handle Downloader::add(const TorrentData& data, bool want_nothing) {
  return add_info(data.info, want_nothing);
}

lt::torrent_handle Downloader::add_info(std::shared_ptr<const lt::torrent_info> info,
                                        bool want_nothing) {
  lt::add_torrent_params atp;
  // The session gets its own copy, apart from the const metadata the caller shares.
  atp.ti = std::make_shared<lt::torrent_info>(*info);
  atp.save_path = "/nonexistent-cv-engine-test";
  // Both flags are set by default in add_torrent_params; cleared, the torrent starts at once and
  // is not managed by the queue.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  if (want_nothing) atp.flags |= lt::torrent_flags::default_dont_download;
  auto h = session_->add_torrent(atp);
  note_added_layers(h, *info);
  std::lock_guard lock(mutex_);
  torrents_.emplace_back(h, info);
  return h;
}

lt::torrent_handle Downloader::add_magnet(const TorrentData& data) {
  lt::add_torrent_params atp;
  atp.info_hashes.v1 = data.info->info_hashes().v1;
  atp.save_path = "/nonexistent-cv-engine-test";
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  atp.flags |= lt::torrent_flags::default_dont_download;
  // As the registry adds one: the first piece wanted until readers come.
  atp.piece_priorities = {lt::low_priority};
  auto h = session_->add_torrent(atp);
  std::lock_guard lock(mutex_);
  // The known metadata is kept beside the handle, so the evictor can work out the storage key
  // before the magnet has received its own.
  torrents_.emplace_back(h, data.info);
  return h;
}

bool Downloader::remove(const lt::torrent_handle& handle) {
  // Read before the removal, since the handle cannot be relied on for its hash afterwards.
  const lt::sha1_hash v1 = handle.info_hashes().v1;
  {
    std::lock_guard lock(mutex_);
    // Taken off the list first, so no later evictor round collects it; a round already running may
    // still hold the handle.
    std::erase_if(torrents_, [&](const auto& t) { return t.first == handle; });
  }
  session_->remove_torrent(handle);
  // remove_torrent() only starts the removal. The result is false if the session still finds the
  // torrent after the default limit of 30 s.
  return wait_until([&] { return !session_->find_torrent(v1).is_valid(); });
}

void Downloader::log_peer_messages() {
  lt::settings_pack s;
  // The mask is replaced as a whole, so the categories from loopback_settings() are repeated
  // beside peer_log.
  s.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(lt::alert_category::error | lt::alert_category::status |
                             lt::alert_category::storage | lt::alert_category::piece_progress |
                             lt::alert_category::peer_log));
  session_->apply_settings(s);
}

void Downloader::dial_utp_first() {
  lt::settings_pack s;
  s.set_bool(lt::settings_pack::enable_outgoing_utp, true);
  s.set_int(lt::settings_pack::utp_connect_timeout, 1000);
  session_->apply_settings(s);
}

StoragePtr Downloader::storage_of(const TorrentData& data) const {
  return find_storage(storage_key_of(data.info->info_hashes()));
}

void Downloader::start_evictor(Evictor& evictor, std::chrono::milliseconds period) {
  // The evictor is held by reference and must outlive this object. Call this once: assigning over
  // a running std::thread ends the program.
  evictor_thread_ = std::thread([this, &evictor, period] {
    while (!quit_) {
      std::vector<EvictTarget> targets;
      {
        // The lock covers only the gathering of targets, so adding and removing torrents need not
        // wait for an eviction run or the sleep.
        std::lock_guard lock(mutex_);
        for (const auto& [h, info] : torrents_)
          if (auto s = find_storage(storage_key_of(info->info_hashes()))) targets.push_back({h, s});
      }
      evictor.run(targets);
      std::this_thread::sleep_for(period);
    }
  });
}

std::set<int> Downloader::hash_failures() const {
  std::lock_guard lock(mutex_);
  return hash_failed_;
}

void Downloader::pump_alerts() {
  while (!quit_) {
    // The timeout bounds how long the thread takes to notice quit_ when no alerts arrive.
    session_->wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    // The pointers are valid only until the next pop_alerts(), so each alert is dealt with in this
    // pass.
    session_->pop_alerts(&alerts);
    for (const lt::alert* a : alerts) {
      on_piece_finished(a);
      // Counts incoming HASHES messages, one for each however many hashes it carries.
      if (const auto* m = lt::alert_cast<lt::peer_log_alert>(a)) {
        if (m->direction == lt::peer_log_alert::incoming_message &&
            std::string_view(m->event_type) == "HASHES")
          ++hashes_received_;
      }
      if (const auto* f = lt::alert_cast<lt::hash_failed_alert>(a)) {
        std::lock_guard lock(mutex_);
        hash_failed_.insert(static_cast<int>(f->piece_index));
      }
    }
  }
}

}  // namespace cv::engine::test
