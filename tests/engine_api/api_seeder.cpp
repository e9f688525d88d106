/*
 * Writes files of pseudo-random bytes, makes a v1 torrent over them and seeds it from a loopback
 * session. The bytes also stay in memory, so a test can compare what it streamed with what was
 * seeded. Files come first, then the torrent, then the session; teardown runs the other way.
 */
#include "engine_api/api_seeder.hpp"

#include <atomic>
#include <fstream>
#include <random>

#include <libtorrent/peer_info.hpp>

#include "support/seed_session.hpp"

namespace cv::engine_api::test {

TempDir::TempDir() : path(cv::test_support::fresh_temp_dir("engine-api-tmp")) {}
TempDir::~TempDir() {
  // With an error_code a failed removal is ignored; a throw from a destructor would end the test
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

ApiSeeder::ApiSeeder(const std::vector<SeedFile>& files, int piece_length) {
  dir_ = cv::test_support::fresh_temp_dir("engine-api-seed");
  static std::atomic<int> counter{0};
  name_ = "show-" + std::to_string(counter++);
  std::filesystem::create_directories(dir_ / name_);
  // The counter is already raised here, so the first seeder, "show-0", uses 0x5eed + 1. Seeders
  // built in the same order get the same bytes in each run.
  std::mt19937_64 random(0x5eed + counter);
  for (const auto& f : files) {
    std::string bytes(static_cast<std::size_t>(f.size), '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // torrent is made.
    std::ofstream(dir_ / name_ / f.name, std::ios::binary).write(bytes.data(), f.size);
    contents_.push_back(std::move(bytes));
  }
  // Files in the order given, so the first one starts the torrent.
  lt::file_storage fs;
  for (const auto& f : files) fs.add_file(name_ + "/" + f.name, f.size);
  auto made = cv::test_support::make_torrent(fs, dir_, piece_length, cv::test_support::TorrentFormat::v1);
  torrent_ = std::move(made.bytes);
  hash_ = cv::test_support::short_hash_hex(made.info->info_hashes());

  // uTP stays on as in a default session: the engine may use either transport.
  auto pack = cv::test_support::loopback_pack(true);
  // In libtorrent -1 means no limit, so no peer waits for an unchoke slot.
  pack.set_int(lt::settings_pack::unchoke_slots_limit, -1);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  session_ = std::make_unique<cv::test_support::SeedSession>(std::move(pack));
  session_->seed(made.info, dir_);
}

ApiSeeder::~ApiSeeder() {
  // Members outlive the destructor's body, so the session must be ended here, before its files are
  // deleted.
  session_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int ApiSeeder::port() const { return session_->port(); }

void ApiSeeder::drop_connections() {
  for (const auto& h : session_->handles()) {
    // Both calls return before the session acts on them, so callers must poll to see the
    // connections go.
    h.pause();
    h.resume();
  }
}

std::vector<std::string> ApiSeeder::peer_addresses() const {
  std::vector<std::string> out;
  for (const auto& h : session_->handles()) {
    std::vector<lt::peer_info> peers;
    h.get_peer_info(peers);
    for (const auto& p : peers) out.push_back(p.ip.address().to_string() + ":" + std::to_string(p.ip.port()));
  }
  return out;
}

std::string ApiSeeder::magnet() const {
  return "magnet:?xt=urn:btih:" + hash_ + "&dn=" + name_ + "&x.pe=127.0.0.1:" +
         std::to_string(port());
}

int free_loopback_port() { return cv::test_support::free_loopback_port(); }

}  // namespace cv::engine_api::test
