#include "engine_api/api_seeder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace cv::engine_api::test {
namespace {

std::filesystem::path fresh_dir(const char* kind) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("cv-engine-api-") + kind + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

lt::settings_pack seeder_settings() {
  lt::settings_pack s;
  s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  s.set_int(lt::settings_pack::active_seeds, -1);
  s.set_int(lt::settings_pack::active_limit, -1);
  s.set_int(lt::settings_pack::unchoke_slots_limit, -1);
  s.set_int(lt::settings_pack::alert_mask, 0);
  return s;
}

}  // namespace

TempDir::TempDir() : path(fresh_dir("tmp")) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

ApiSeeder::ApiSeeder(const std::vector<SeedFile>& files, int piece_length) {
  dir_ = fresh_dir("seed");
  static std::atomic<int> counter{0};
  name_ = "show-" + std::to_string(counter++);
  std::filesystem::create_directories(dir_ / name_);
  std::mt19937_64 random(0x5eed + counter);
  for (const auto& f : files) {
    std::string bytes(static_cast<std::size_t>(f.size), '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    std::ofstream(dir_ / name_ / f.name, std::ios::binary).write(bytes.data(), f.size);
    contents_.push_back(std::move(bytes));
  }
  // Files in the order given, so the first one starts the torrent.
  lt::file_storage fs;
  for (const auto& f : files) fs.add_file(name_ + "/" + f.name, f.size);
  lt::create_torrent ct(fs, piece_length, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, dir_.string());
  lt::bencode(std::back_inserter(torrent_), ct.generate());
  auto info = std::make_shared<lt::torrent_info>(torrent_, lt::from_span);
  static const char digits[] = "0123456789abcdef";
  for (const char c : info->info_hashes().v1) {
    hash_ += digits[(static_cast<unsigned char>(c) >> 4) & 15];
    hash_ += digits[static_cast<unsigned char>(c) & 15];
  }

  session_ = std::make_unique<lt::session>(lt::session_params(seeder_settings()));
  lt::add_torrent_params atp;
  atp.ti = info;
  atp.save_path = dir_.string();
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  atp.flags |= lt::torrent_flags::seed_mode;
  auto handle = session_->add_torrent(atp);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!handle.status().is_seeding && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

ApiSeeder::~ApiSeeder() {
  session_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int ApiSeeder::port() const { return session_->listen_port(); }

std::string ApiSeeder::magnet() const {
  return "magnet:?xt=urn:btih:" + hash_ + "&dn=" + name_ + "&x.pe=127.0.0.1:" +
         std::to_string(port());
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace cv::engine_api::test
