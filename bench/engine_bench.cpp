// The engine streaming one large file from a loopback seeder (the cv_seeder
// program, a process of its own), beside a plain libtorrent session fetching
// the same file from the same seeder in the same run, for each budget of a
// sweep: time to the first byte, a seek's first byte, whole-file MB/s, a seek
// back to an evicted region, the engine's peak resident memory, CPU time and
// minor faults; then several readers of slices of the one file at once (their
// total rate against one reader's). Each engine run is a child process of
// this bench, so its peak RSS and faults are its own.
//
// Usage: engine_bench [size_mib] [piece_kib] [--utp off|on|both]
//        [--mem-mb N[,N...]] [--readers N]
//        (defaults 2048, 4096, off, 256,512,1024, 4)
// CV_BENCH_ENGINE_CONFIG may hold a JSON object of extra engine settings to
// try (for example {"readahead_mb":128}). Against a seeder already running,
// one side alone: engine_bench --plain-child TORRENT PORT UTP DIR, or
// engine_bench --engine-child TORRENT HASH PORT UTP MEM_MB DIR READERS.
// Loopback only: every session listens on 127.0.0.1, no DHT, LSD or mapping.
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_args.hpp"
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

struct Usage {
  double cpu_s = 0;
  long minor_faults = 0;
};

Usage usage_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_minflt};
}

StreamHandle* open_at(EngineHolder* engine, const std::string& hash, std::int64_t offset,
                      std::int64_t* size) {
  StreamHandle* stream = nullptr;
  char* err = nullptr;
  if (cv_engine_open_stream(engine, hash.c_str(), 1, offset, 0, -1, nullptr, &stream, size, nullptr,
                            &err) != 0)
    die("open: " + take(err));
  return stream;
}

// Reads [from, to) of the stream; false on a failed read.
bool read_range(StreamHandle* stream, std::int64_t from, std::int64_t to, std::string* error) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t n = 0;
  char* err = nullptr;
  for (std::int64_t at = from; at < to;) {
    const auto want = static_cast<std::uint64_t>(std::min<std::int64_t>(buf.size(), to - at));
    if (cv_engine_read_stream(stream, at, buf.data(), want, nullptr, &n, &err) != 0 || n == 0) {
      *error = "read at " + std::to_string(at) + ": " + take(err);
      return false;
    }
    at += static_cast<std::int64_t>(n);
  }
  return true;
}

// ms to the first byte of a new stream at `offset`, then closed.
double first_byte_at(EngineHolder* engine, const std::string& hash, std::int64_t offset) {
  std::int64_t size = 0;
  const auto start = clock_type::now();
  StreamHandle* s = open_at(engine, hash, offset, &size);
  std::string error;
  if (!read_range(s, offset, offset + 1, &error)) die(error);
  const double ms = ms_since(start);
  cv_engine_close_stream(s);
  return ms;
}

// The child: one engine. With one reader: the first byte at 0, a seek to
// 70 % (first byte), the whole file from the start, then a seek back to 10 %
// (evicted when the file is larger than the budget). With `readers` > 1:
// that many streams, each reading its own slice of the file at once. Prints
// one JSON line of figures.
int engine_child(const std::string& torrent_file, const std::string& hash, int seeder_port,
                 bool utp, std::int64_t mem_mb, const std::filesystem::path& data, int readers) {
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

  const Usage before = usage_now();
  const auto start = clock_type::now();
  char* doc = nullptr;
  if (cv_engine_upload_torrent(engine, reinterpret_cast<const uint8_t*>(torrent.data()),
                               torrent.size(), "bench", &doc, &err) != 0)
    die("upload: " + take(err));
  take(doc);
  if (cv_engine_connect_peers(engine, hash.c_str(), peers.c_str(), &err) != 0)
    die("connect: " + take(err));
  std::int64_t size = 0;
  json out;
  if (readers <= 1) {
    StreamHandle* stream = open_at(engine, hash, 0, &size);
    std::string error;
    if (!read_range(stream, 0, 1, &error)) die("first byte: " + error);
    out["first_ms"] = ms_since(start);
    out["seek_ms"] = first_byte_at(engine, hash, size / 10 * 7);
    if (!read_range(stream, 0, size, &error)) die(error);
    out["mb_per_s"] = static_cast<double>(size) / 1048576.0 / (ms_since(start) / 1000.0);
    cv_engine_close_stream(stream);
    out["back_ms"] = first_byte_at(engine, hash, size / 10);
  } else {
    // Each reader opens at the start of its slice and reads to its end.
    StreamHandle* probe = open_at(engine, hash, 0, &size);
    cv_engine_close_stream(probe);
    std::vector<std::thread> threads;
    std::vector<std::string> errors(static_cast<std::size_t>(readers));
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        const std::int64_t from = size / readers * r;
        const std::int64_t to = r + 1 == readers ? size : size / readers * (r + 1);
        std::int64_t ignored = 0;
        StreamHandle* s = open_at(engine, hash, from, &ignored);
        read_range(s, from, to, &errors[static_cast<std::size_t>(r)]);
        cv_engine_close_stream(s);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors)
      if (!e.empty()) die(e);
    out["mb_per_s"] = static_cast<double>(size) / 1048576.0 / (ms_since(start) / 1000.0);
  }
  const Usage after = usage_now();
  out["peak_rss"] = ts::proc_status_bytes(::getpid(), "VmHWM:");
  out["cpu_s"] = after.cpu_s - before.cpu_s;
  out["minflt_per_gib"] = static_cast<double>(after.minor_faults - before.minor_faults) /
                          (static_cast<double>(size) / 1073741824.0);
  cv_engine_begin_stop(engine);
  cv_engine_stop(engine);
  std::filesystem::remove_all(data);
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  return 0;
}

json run_engine(const cb::SeededFile& file, bool utp, std::int64_t mem_mb, int readers,
                const std::filesystem::path& scratch) {
  ts::ChildProcess child({(cb::self_dir() / "engine_bench").string(), "--engine-child",
                          file.torrent_file, file.info_hash, std::to_string(file.port), utp ? "1" : "0",
                          std::to_string(mem_mb), (scratch / ("engine-" + std::to_string(utp))).string(),
                          std::to_string(readers)},
                         ts::current_environment());
  const auto line = child.wait_for_line([](const std::string&) { return true; },
                                        std::chrono::minutes(15));
  child.stop(SIGTERM, std::chrono::seconds(10));
  if (!line || line->empty())
    throw std::runtime_error("the engine run printed nothing:\n" + child.stderr_text());
  return json::parse(*line);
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
  if (argc == 9 && std::string(argv[1]) == "--engine-child")
    return engine_child(argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "1",
                        std::atoll(argv[6]), argv[7], std::atoi(argv[8]));

  std::vector<std::string> positional;
  std::string utp_modes = "off";
  std::string budgets_text = "256,512,1024";
  int readers = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--utp" && i + 1 < argc) utp_modes = argv[++i];
    else if (a == "--mem-mb" && i + 1 < argc) budgets_text = argv[++i];
    else if (a == "--readers" && i + 1 < argc) readers = std::atoi(argv[++i]);
    else positional.push_back(a);
  }
  const std::int64_t size_mib = positional.size() > 0 ? std::atoll(positional[0].c_str()) : 2048;
  const int piece_kib = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 4096;
  const auto budgets = cb::number_list(budgets_text);
  bool budgets_ok = !budgets.empty();
  for (const auto b : budgets) budgets_ok = budgets_ok && b >= 64;
  if (size_mib < 1 || piece_kib < 16 || !budgets_ok || readers < 1 ||
      (utp_modes != "off" && utp_modes != "on" && utp_modes != "both"))
    die("usage: engine_bench [size_mib] [piece_kib] [--utp off|on|both] [--mem-mb N[,N...]] "
        "[--readers N]");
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
    std::printf("file %lld MiB, %d KiB pieces; targets: whole file >= 0.90x plain, seek <= 50 ms, "
                "seek back <= 1000 ms, %d readers >= 1.00x one, peak RSS <= budget + 64 MiB\n",
                static_cast<long long>(size_mib), piece_kib, readers);
    std::printf("%-4s %6s %-8s %9s %9s %9s %8s %8s %9s %8s %7s %11s\n", "utp", "budget", "client",
                "first ms", "seek ms", "back ms", "MB/s", "ratio", "RSS MiB", "RSS-bgt", "CPU s",
                "minflt/GiB");
    for (const bool utp : modes) {
      for (const auto mem_mb : budgets) {
        const auto plain = cb::run_plain(file.torrent, file.port, utp, scratch / "plain");
        const auto one = run_engine(file, utp, mem_mb, 1, scratch);
        const auto many = run_engine(file, utp, mem_mb, readers, scratch);
        const char* u = utp ? "on" : "off";
        std::printf("%-4s %6lld %-8s %9.1f %9s %9s %8.1f %8s %9s %8s %7s %11s\n", u,
                    static_cast<long long>(mem_mb), "plain", plain.first_piece_ms, "-", "-",
                    plain.mb_per_s, "1.00", "-", "-", "-", "-");
        const auto row = [&](const std::string& name, const json& f, double ratio) {
          const double rss = f.at("peak_rss").get<double>() / 1048576.0;
          const auto ms = [&](const char* key) {
            char cell[32];
            if (f.contains(key)) std::snprintf(cell, sizeof cell, "%.1f", f.at(key).get<double>());
            else std::snprintf(cell, sizeof cell, "-");
            return std::string(cell);
          };
          std::printf("%-4s %6lld %-8s %9s %9s %9s %8.1f %8.2f %9.1f %8.1f %7.2f %11.0f\n", u,
                      static_cast<long long>(mem_mb), name.c_str(), ms("first_ms").c_str(),
                      ms("seek_ms").c_str(), ms("back_ms").c_str(), f.at("mb_per_s").get<double>(),
                      ratio, rss, rss - static_cast<double>(mem_mb), f.at("cpu_s").get<double>(),
                      f.at("minflt_per_gib").get<double>());
        };
        const double one_rate = one.at("mb_per_s").get<double>();
        row("engine", one, one_rate / plain.mb_per_s);
        // The ratio of the readers' total to one reader's rate.
        row(std::to_string(readers) + "-read", many, many.at("mb_per_s").get<double>() / one_rate);
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    die(e.what());
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
