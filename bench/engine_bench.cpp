// The engine streaming one large file from a loopback seeder, beside a plain
// libtorrent session fetching the same file from the same seeder, with uTP
// off and on: time to the first byte (first piece) and whole-file MB/s.
// Usage: engine_bench [size_mib] [piece_kib]   (defaults 1024 and 4096)
// Loopback only: every session listens on 127.0.0.1, no DHT, LSD or mapping.
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "cv_engine.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

std::string take(char* text) {
  std::string out = text ? text : "";
  cv_string_free(text);
  return out;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

lt::settings_pack loopback_pack(bool utp) {
  lt::settings_pack s;
  s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
  s.set_bool(lt::settings_pack::enable_incoming_utp, utp);
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  s.set_int(lt::settings_pack::active_limit, -1);
  s.set_int(lt::settings_pack::active_seeds, -1);
  s.set_int(lt::settings_pack::active_downloads, -1);
  s.set_int(lt::settings_pack::unchoke_slots_limit, -1);
  s.set_int(lt::settings_pack::alert_mask, static_cast<int>(lt::alert_category::status |
                                                            lt::alert_category::piece_progress |
                                                            lt::alert_category::error));
  return s;
}

struct Swarm {
  std::filesystem::path dir;
  std::string torrent;
  std::shared_ptr<lt::torrent_info> info;
  std::string hash;
  std::int64_t size = 0;
};

Swarm make_swarm(std::int64_t size, int piece) {
  Swarm w;
  w.size = size;
  w.dir = std::filesystem::temp_directory_path() / ("cv-engine-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(w.dir / "bench");
  {
    std::ofstream out(w.dir / "bench" / "movie.bin", std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::int64_t at = 0; at < size;) {
      for (auto& word : chunk) word = random();
      const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size() * 8), size - at);
      out.write(reinterpret_cast<const char*>(chunk.data()), n);
      at += n;
    }
  }
  lt::file_storage fs;
  fs.add_file("bench/movie.bin", size);
  lt::create_torrent ct(fs, piece, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, w.dir.string());
  lt::bencode(std::back_inserter(w.torrent), ct.generate());
  w.info = std::make_shared<lt::torrent_info>(w.torrent, lt::from_span);
  static const char digits[] = "0123456789abcdef";
  for (const char c : w.info->info_hashes().v1) {
    w.hash += digits[(static_cast<unsigned char>(c) >> 4) & 15];
    w.hash += digits[static_cast<unsigned char>(c) & 15];
  }
  return w;
}

struct Seeder {
  Seeder(const Swarm& w, bool utp) : session(lt::session_params(loopback_pack(utp))) {
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(*w.info);
    atp.save_path = w.dir.string();
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    atp.flags |= lt::torrent_flags::seed_mode;
    handle = session.add_torrent(atp);
    while (!handle.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int port() { return session.listen_port(); }
  lt::session session;
  lt::torrent_handle handle;
};

struct Figures {
  double first_ms = 0;
  double mb_per_s = 0;
  std::int64_t peak_rss = 0;
};

// The plain session, added the fast way: paused, not auto-managed, the seeder
// connected, then resumed. Its payload goes to a temp directory on disk.
Figures run_plain(const Swarm& w, Seeder& seeder, bool utp) {
  lt::session session(lt::session_params(loopback_pack(utp)));
  const auto save = w.dir / "plain";
  std::filesystem::remove_all(save);
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(*w.info);
  atp.save_path = save.string();
  atp.flags &= ~lt::torrent_flags::auto_managed;
  atp.flags |= lt::torrent_flags::paused;
  const auto start = clock_type::now();
  auto h = session.add_torrent(atp);
  h.connect_peer({lt::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.port())});
  h.resume();
  Figures f;
  bool first = false;
  for (;;) {
    session.wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    bool done = false;
    for (const lt::alert* a : alerts) {
      if (!first && lt::alert_cast<lt::piece_finished_alert>(a)) {
        first = true;
        f.first_ms = ms_since(start);
      }
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) done = true;
    }
    if (done) break;
    if (ms_since(start) > 600000) die("plain session did not finish in 10 minutes");
  }
  f.mb_per_s = static_cast<double>(w.size) / 1048576.0 / (ms_since(start) / 1000.0);
  std::filesystem::remove_all(save);
  return f;
}

Figures run_engine(const Swarm& w, Seeder& seeder, bool utp, std::int64_t mem_mb) {
  const auto data = w.dir / ("engine-" + std::to_string(utp));
  std::filesystem::remove_all(data);
  const auto trackers = w.dir / "trackers.txt";
  std::ofstream(trackers) << "# loopback only\n";
  const nlohmann::json config = {
      {"data", data.string()},       {"trackers_file", trackers.string()},
      {"peer_listen", "127.0.0.1"},  {"peer_port", 20000 + (::getpid() % 20000)},
      {"dht", false},                {"utp", utp},
      {"utp_fallback", utp},         {"mem_total_mb", mem_mb},
      {"restore_records", false},
  };
  EngineHolder* engine = nullptr;
  char* err = nullptr;
  if (cv_engine_start(config.dump().c_str(), &engine, &err) != 0) die("start: " + take(err));
  const std::string peers =
      R"([{"ip":"127.0.0.1","port":)" + std::to_string(seeder.port()) + "}]";

  Figures f;
  const auto start = clock_type::now();
  char* json = nullptr;
  if (cv_engine_upload_torrent(engine, reinterpret_cast<const uint8_t*>(w.torrent.data()),
                               w.torrent.size(), "bench", &json, &err) != 0)
    die("upload: " + take(err));
  take(json);
  if (cv_engine_connect_peers(engine, w.hash.c_str(), peers.c_str(), &err) != 0)
    die("connect: " + take(err));
  StreamHandle* stream = nullptr;
  std::int64_t size = 0;
  if (cv_engine_open_stream(engine, w.hash.c_str(), 1, 0, 0, -1, nullptr, &stream, &size, nullptr,
                            &err) != 0)
    die("open: " + take(err));
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t n = 0;
  if (cv_engine_read_stream(stream, 0, buf.data(), 1, nullptr, &n, &err) != 0 || n != 1)
    die("first byte: " + take(err));
  f.first_ms = ms_since(start);
  for (std::int64_t at = 0; at < size;) {
    if (cv_engine_read_stream(stream, at, buf.data(), buf.size(), nullptr, &n, &err) != 0 || n == 0)
      die("read at " + std::to_string(at) + ": " + take(err));
    at += static_cast<std::int64_t>(n);
    if ((at & ((64 << 20) - 1)) < static_cast<std::int64_t>(n)) f.peak_rss = std::max(f.peak_rss, rss_bytes());
  }
  f.mb_per_s = static_cast<double>(w.size) / 1048576.0 / (ms_since(start) / 1000.0);
  f.peak_rss = std::max(f.peak_rss, rss_bytes());
  cv_engine_close_stream(stream);
  cv_engine_begin_stop(engine);
  cv_engine_stop(engine);
  std::filesystem::remove_all(data);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t size_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int piece_kib = argc > 2 ? std::atoi(argv[2]) : 4096;
  const std::int64_t mem_mb = 512;
  if (size_mib < 1 || piece_kib < 16) die("usage: engine_bench [size_mib] [piece_kib]");
  std::fprintf(stderr, "engine_bench: writing %lld MiB...\n", static_cast<long long>(size_mib));
  const Swarm swarm = make_swarm(size_mib * 1048576, piece_kib * 1024);

  std::printf("%-5s %-7s %12s %12s %10s %12s\n", "utp", "client", "first ms", "MB/s", "ratio",
              "peak RSS MiB");
  for (const bool utp : {false, true}) {
    Seeder seeder(swarm, utp);
    const Figures baseline_rss{0, 0, rss_bytes()};
    const Figures plain = run_plain(swarm, seeder, utp);
    const Figures engine = run_engine(swarm, seeder, utp, mem_mb);
    std::printf("%-5s %-7s %12.1f %12.1f %10s %12s\n", utp ? "on" : "off", "plain", plain.first_ms,
                plain.mb_per_s, "1.00", "-");
    std::printf("%-5s %-7s %12.1f %12.1f %10.2f %12.1f\n", utp ? "on" : "off", "engine",
                engine.first_ms, engine.mb_per_s, engine.mb_per_s / plain.mb_per_s,
                static_cast<double>(engine.peak_rss - baseline_rss.peak_rss) / 1048576.0);
    std::printf("%-5s first byte / plain first piece: %.2f (target <= 1.2 over TCP)\n",
                utp ? "on" : "off", engine.first_ms / plain.first_ms);
  }
  std::printf("memory budget: mem_total_mb %lld, allowed resident %lld MiB (budget + 64)\n",
              static_cast<long long>(mem_mb), static_cast<long long>(mem_mb + 64));
  std::error_code ec;
  std::filesystem::remove_all(swarm.dir, ec);
  return 0;
}
