// The engine streaming one large file from a loopback seeder (the cv_seeder
// program, a process of its own), beside a plain libtorrent session fetching
// the same file from the same seeder, with uTP off and on: time to the first
// byte (first piece), whole-file MB/s and the engine's peak resident memory.
// The engine runs in a child process of this bench, so its peak RSS is its own.
//
// Usage: engine_bench [size_mib] [piece_kib] [--utp off|on|both] [--mem-mb N]
//        (defaults 1024, 4096, both, 512)
// CV_BENCH_ENGINE_CONFIG may hold a JSON object of extra engine settings to
// try (for example {"readahead_mb":128}). Against a seeder already running,
// one side alone: engine_bench --plain-child TORRENT PORT UTP DIR, or
// engine_bench --engine-child TORRENT HASH PORT UTP MEM_MB DIR.
// Loopback only: every session listens on 127.0.0.1, no DHT, LSD or mapping.
#include <utility>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_seeder.hpp"
#include "cv_engine.h"
#include "plain_session.hpp"
#include "support/child_process.hpp"
#include "support/seed_session.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using nlohmann::json;
namespace cb = cv::bench;
namespace ts = cv::test_support;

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

// The child: one engine, one stream read from start to end. Prints one JSON
// line {first_ms, mb_per_s, peak_rss}.
int engine_child(const std::string& torrent_file, const std::string& hash, int seeder_port,
                 bool utp, std::int64_t mem_mb, const std::filesystem::path& data) {
  std::ifstream in(torrent_file, std::ios::binary);
  const std::string torrent((std::istreambuf_iterator<char>(in)), {});
  if (torrent.empty()) die("cannot read " + torrent_file);
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  const auto trackers = data / "trackers.txt";
  std::ofstream(trackers) << "# loopback only\n";
  json config = {
      {"data", data.string()},      {"trackers_file", trackers.string()},
      {"peer_listen", "127.0.0.1"}, {"peer_port", ts::free_loopback_port()},
      {"dht", false},               {"utp", utp},
      {"utp_fallback", utp},        {"mem_total_mb", mem_mb},
      {"restore_records", false},
  };
  // Extra engine settings to try, as a JSON object.
  if (const char* extra = std::getenv("CV_BENCH_ENGINE_CONFIG"); extra && *extra)
    config.update(json::parse(extra));
  EngineHolder* engine = nullptr;
  char* err = nullptr;
  if (cv_engine_start(config.dump().c_str(), &engine, &err) != 0) die("start: " + take(err));
  const std::string peers = R"([{"ip":"127.0.0.1","port":)" + std::to_string(seeder_port) + "}]";

  const auto start = clock_type::now();
  char* doc = nullptr;
  if (cv_engine_upload_torrent(engine, reinterpret_cast<const uint8_t*>(torrent.data()),
                               torrent.size(), "bench", &doc, &err) != 0)
    die("upload: " + take(err));
  take(doc);
  if (cv_engine_connect_peers(engine, hash.c_str(), peers.c_str(), &err) != 0)
    die("connect: " + take(err));
  StreamHandle* stream = nullptr;
  std::int64_t size = 0;
  if (cv_engine_open_stream(engine, hash.c_str(), 1, 0, 0, -1, nullptr, &stream, &size, nullptr,
                            &err) != 0)
    die("open: " + take(err));
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t n = 0;
  if (cv_engine_read_stream(stream, 0, buf.data(), 1, nullptr, &n, &err) != 0 || n != 1)
    die("first byte: " + take(err));
  const double first_ms = ms_since(start);
  for (std::int64_t at = 0; at < size;) {
    if (cv_engine_read_stream(stream, at, buf.data(), buf.size(), nullptr, &n, &err) != 0 || n == 0)
      die("read at " + std::to_string(at) + ": " + take(err));
    at += static_cast<std::int64_t>(n);
  }
  const double mb_per_s = static_cast<double>(size) / 1048576.0 / (ms_since(start) / 1000.0);
  const std::int64_t peak = ts::proc_status_bytes(::getpid(), "VmHWM:");
  cv_engine_close_stream(stream);
  cv_engine_begin_stop(engine);
  cv_engine_stop(engine);
  std::filesystem::remove_all(data);
  std::printf("%s\n", json{{"first_ms", first_ms}, {"mb_per_s", mb_per_s}, {"peak_rss", peak}}
                          .dump()
                          .c_str());
  std::fflush(stdout);
  return 0;
}

struct EngineFigures {
  double first_ms = 0;
  double mb_per_s = 0;
  std::int64_t peak_rss = 0;
};

EngineFigures run_engine(const cb::SeededFile& file, bool utp, std::int64_t mem_mb,
                         const std::filesystem::path& scratch) {
  ts::ChildProcess child({(cb::self_dir() / "engine_bench").string(), "--engine-child",
                          file.torrent_file, file.info_hash, std::to_string(file.port), utp ? "1" : "0",
                          std::to_string(mem_mb), (scratch / ("engine-" + std::to_string(utp))).string()},
                         ts::current_environment());
  const auto line = child.wait_for_line([](const std::string&) { return true; },
                                        std::chrono::minutes(15));
  child.stop(SIGTERM, std::chrono::seconds(10));
  if (!line || line->empty())
    throw std::runtime_error("the engine run printed nothing:\n" + child.stderr_text());
  const auto doc = json::parse(*line);
  return {doc.at("first_ms").get<double>(), doc.at("mb_per_s").get<double>(),
          doc.at("peak_rss").get<std::int64_t>()};
}

}  // namespace

int main(int argc, char** argv) {
  // The yardstick alone against a running seeder: --plain-child TORRENT PORT UTP DIR.
  if (argc == 6 && std::string(argv[1]) == "--plain-child") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string torrent((std::istreambuf_iterator<char>(in)), {});
    const auto f = cb::run_plain(torrent, std::atoi(argv[3]), std::string(argv[4]) == "1", argv[5]);
    std::printf("%s\n", json{{"first_ms", f.first_piece_ms}, {"mb_per_s", f.mb_per_s}}.dump().c_str());
    return 0;
  }
  if (argc == 8 && std::string(argv[1]) == "--engine-child")
    return engine_child(argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "1",
                        std::atoll(argv[6]), argv[7]);

  std::vector<std::string> positional;
  std::string utp_modes = "both";
  std::int64_t mem_mb = 512;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--utp" && i + 1 < argc) utp_modes = argv[++i];
    else if (a == "--mem-mb" && i + 1 < argc) mem_mb = std::atoll(argv[++i]);
    else positional.push_back(a);
  }
  const std::int64_t size_mib = positional.size() > 0 ? std::atoll(positional[0].c_str()) : 1024;
  const int piece_kib = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 4096;
  if (size_mib < 1 || piece_kib < 16 || mem_mb < 64 ||
      (utp_modes != "off" && utp_modes != "on" && utp_modes != "both"))
    die("usage: engine_bench [size_mib] [piece_kib] [--utp off|on|both] [--mem-mb N]");
  std::vector<bool> modes;
  if (utp_modes != "on") modes.push_back(false);
  if (utp_modes != "off") modes.push_back(true);

  const auto scratch =
      std::filesystem::temp_directory_path() / ("cv-engine-bench-" + std::to_string(::getpid()));
  std::fprintf(stderr, "engine_bench: writing %lld MiB...\n", static_cast<long long>(size_mib));
  const auto payload = cb::write_payload(scratch, size_mib * 1048576);
  try {
    cb::BenchSeeder seeder(payload, piece_kib, scratch);
    const auto& file = seeder.file();
    std::printf("%-5s %-7s %12s %12s %10s %14s\n", "utp", "client", "first ms", "MB/s", "ratio",
                "peak RSS MiB");
    for (const bool utp : modes) {
      const auto plain = cb::run_plain(file.torrent, file.port, utp, scratch / "plain");
      const auto engine = run_engine(file, utp, mem_mb, scratch);
      std::printf("%-5s %-7s %12.1f %12.1f %10s %14s\n", utp ? "on" : "off", "plain",
                  plain.first_piece_ms, plain.mb_per_s, "1.00", "-");
      std::printf("%-5s %-7s %12.1f %12.1f %10.2f %14.1f\n", utp ? "on" : "off", "engine",
                  engine.first_ms, engine.mb_per_s, engine.mb_per_s / plain.mb_per_s,
                  static_cast<double>(engine.peak_rss) / 1048576.0);
      std::printf("%-5s first byte / plain first piece: %.2f (target <= 1.2 over TCP)\n",
                  utp ? "on" : "off", engine.first_ms / plain.first_piece_ms);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    die(e.what());
  }
  std::printf("memory: mem_total_mb %lld, resident allowed %lld MiB (budget + 64)\n",
              static_cast<long long>(mem_mb), static_cast<long long>(mem_mb + 64));
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
