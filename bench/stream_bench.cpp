// The server end to end: `corvanta --headless` on loopback streaming a large
// file of a loopback seeder (the cv_seeder program) over GET /stream, beside a
// plain libtorrent session fetching the same file from the same seeder in
// the same run, for each budget (ENGINE_MEM_TOTAL_MB) of a sweep. Prints a
// table of figures and ratios:
//   - first body byte of /stream?link=<magnet>&index=1&play on a cold magnet
//     (the server has never seen the torrent) vs the plain first piece;
//   - first body byte of a request ranged at 70 % vs a plain session that
//     wants only that piece;
//   - sustained MB/s of a whole-file read through /stream (bytes checked
//     against the file) vs the plain session's whole-file rate (the rate of
//     one plain run before the server's and one after, together), and the
//     server's CPU seconds and minor page faults per GiB of it (the plain
//     session's, measured on this process, beside them);
//   - first body byte of a range back at 10 % after the whole file (evicted
//     when the file is larger than the budget);
//   - several ranged GETs of slices of the file at once on a fresh server:
//     their total MB/s vs the one whole-file reader's;
//   - the server's peak resident memory (VmHWM) vs the budget + 64 MiB;
//   - that no payload byte reached the disk under DATA_DIR;
//   - first body byte at fresh offsets of the file with 64 reads of torrents
//     nobody seeds waiting beside it vs the same alone (the "plain" column),
//     on one server of the first budget.
//
// Usage: stream_bench [size_mib] [piece_kib] [--mem-mb N[,N...]] [--readers N]
//        [--server PATH | --compare PATH --compare PATH... [--rounds N]]
//        (defaults 2048, 4096, 256,512,1024, 4, the corvanta program of this build)
// --compare measures two or more programs in turns on the one seeder (first
// to last, then last to first), `rounds` times each (default 5) at the first
// budget, and prints each figure's median, least and most per program and
// its median's ratio to the first program's; no plain session then.
// Loopback only: the server gets the loopback environment (no DHT, no port
// mapping, no trackers, no coordinator, 127.0.0.1 everywhere).
#include <utility>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include "bench_args.hpp"
#include "bench_seeder.hpp"
#include "bench_server.hpp"
#include "side_by_side.hpp"
#include "plain_session.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/seed_session.hpp"

namespace {

namespace cb = cv::bench;
namespace ts = cv::test_support;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using cb::ms_since;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stream_bench: %s\n", what.c_str());
  std::exit(1);
}

// One GET: the time to the first body byte, the bytes taken and whether
// they matched the file. Stops after `limit` body bytes (-1: the whole body).
struct Fetch {
  long status = 0;
  double first_byte_ms = -1;
  double total_ms = 0;
  std::int64_t bytes = 0;
  bool matches = true;
  std::string error;
};

struct FetchState {
  clock_type::time_point start;
  Fetch* out;
  std::int64_t limit;
  std::ifstream* file;  // the payload, positioned at the first byte asked
  std::vector<char> expected;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<FetchState*>(user);
  const size_t n = size * count;
  if (n == 0) return 0;
  if (st->out->first_byte_ms < 0) st->out->first_byte_ms = ms_since(st->start);
  std::size_t take = n;
  if (st->limit >= 0) take = static_cast<std::size_t>(std::min<std::int64_t>(
                           static_cast<std::int64_t>(n), st->limit - st->out->bytes));
  if (st->file && st->out->matches) {
    st->expected.resize(take);
    st->file->read(st->expected.data(), static_cast<std::streamsize>(take));
    if (st->file->gcount() != static_cast<std::streamsize>(take) ||
        std::memcmp(st->expected.data(), data, take) != 0)
      st->out->matches = false;
  }
  st->out->bytes += static_cast<std::int64_t>(take);
  // Returning less than given ends the transfer: enough was taken.
  return (st->limit >= 0 && st->out->bytes >= st->limit) ? 0 : n;
}

Fetch fetch(const std::string& url, std::int64_t from, std::int64_t limit, const fs::path& payload) {
  Fetch out;
  std::ifstream file(payload, std::ios::binary);
  file.seekg(from);
  FetchState st{clock_type::now(), &out, limit, &file, {}};
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  char range[64];
  std::snprintf(range, sizeof range, "%lld-", static_cast<long long>(from));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 900L);
  if (from > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range);
  st.start = clock_type::now();
  const CURLcode rc = curl_easy_perform(curl);
  out.total_ms = ms_since(st.start);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  const bool stopped_early = rc == CURLE_WRITE_ERROR && limit >= 0 && out.bytes >= limit;
  if (rc != CURLE_OK && !stopped_early) out.error = curl_easy_strerror(rc);
  curl_easy_cleanup(curl);
  return out;
}

std::string escaped(const std::string& text) {
  char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// Every file under `dir` searched for samples of the payload (random bytes:
// any match is payload on disk). The answer is the files that hold any.
struct DiskCheck {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::vector<std::string> with_payload;
};

DiskCheck payload_on_disk(const fs::path& dir, const fs::path& payload, std::int64_t size) {
  constexpr int kSamples = 256;
  constexpr std::size_t kSampleLen = 32;
  std::vector<std::string> samples;
  std::ifstream in(payload, std::ios::binary);
  for (int i = 0; i < kSamples; ++i) {
    const std::int64_t at = (size - static_cast<std::int64_t>(kSampleLen)) / kSamples * i;
    std::string s(kSampleLen, '\0');
    in.seekg(at);
    in.read(s.data(), kSampleLen);
    samples.push_back(std::move(s));
  }
  DiskCheck check;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    ++check.files;
    check.bytes += static_cast<std::int64_t>(e.file_size());
    std::ifstream f(e.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(f)), {});
    for (const auto& s : samples) {
      if (body.find(s) != std::string::npos) {
        check.with_payload.push_back(e.path().string());
        break;
      }
    }
  }
  return check;
}

struct ServerFigures {
  Fetch cold, ranged, whole, back;
  cb::BenchServer::Usage whole_cost;  // the server's faults and CPU during the whole-file read
  std::vector<Fetch> slices;
  double slices_mb_per_s = 0;
  std::int64_t peak = 0;
  int exit_status = 0;
  DiskCheck disk;
};

// One server on a fresh data directory with `mem_mb` of payload memory.
// With `readers` 1: a cold play, a range at 70 %, the whole file, then a
// range at 10 % (evicted when the file is larger than the budget). Else that
// many ranged GETs of slices of the file at once.
ServerFigures run_server(const std::string& server, const cb::SeededFile& file, const fs::path& payload,
                         const fs::path& scratch, std::int64_t mem_mb, int readers, const std::string& tag = "") {
  const auto dir = scratch / ("run-" + std::to_string(mem_mb) + "-" + std::to_string(readers) + tag);
  fs::create_directories(dir);
  std::fprintf(stderr, "stream_bench: %lld MiB, %d reader(s): starting %s...\n",
               static_cast<long long>(mem_mb), readers, server.c_str());
  cb::BenchServer child(server, dir, mem_mb);
  const std::string& base = child.base();

  ServerFigures f;
  const std::string url = base + "/stream?link=" + escaped(file.magnet) + "&index=1";
  if (readers <= 1) {
    f.cold = fetch(url + "&play", 0, 1 << 20, payload);
    f.ranged = fetch(url, file.size / 10 * 7, 1 << 20, payload);
    const auto before = child.usage();
    f.whole = fetch(url, 0, -1, payload);
    const auto after = child.usage();
    f.whole_cost = {after.minor_faults - before.minor_faults, after.cpu_s - before.cpu_s};
    f.back = fetch(url, file.size / 10, 1 << 20, payload);
  } else {
    f.slices.resize(static_cast<std::size_t>(readers));
    const auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        const std::int64_t from = file.size / readers * r;
        const std::int64_t to = r + 1 == readers ? file.size : file.size / readers * (r + 1);
        f.slices[static_cast<std::size_t>(r)] = fetch(url, from, to - from, payload);
      });
    }
    for (auto& t : threads) t.join();
    f.slices_mb_per_s = static_cast<double>(file.size) / 1048576.0 / (ms_since(start) / 1000.0);
  }
  f.peak = child.peak_bytes();
  f.exit_status = child.stop();
  f.disk = payload_on_disk(child.data_dir(), payload, file.size);
  return f;
}

bool failed(const Fetch& f) {
  if (f.error.empty() && (f.status == 200 || f.status == 206) && f.matches) return false;
  std::fprintf(stderr, "stream_bench: request failed: status %ld %s%s\n", f.status, f.error.c_str(),
               f.matches ? "" : " (bytes differ from the file)");
  return true;
}

// The healthy file's first byte at fresh offsets, alone and beside 64 reads
// of torrents nobody seeds (uploaded, so their metadata is known, each read
// waiting for a piece no peer has); the median and the worst of each, on one
// server.
struct DeadSwarmFigures {
  double alone_ms = 0;
  double beside_ms = 0;
  double alone_worst_ms = 0;
  double beside_worst_ms = 0;
  bool ok = true;
};

constexpr int kDeadReads = 64;
constexpr int kDeadTorrents = 8;
constexpr int kFirstByteSamples = 4;

DeadSwarmFigures run_dead_swarms(const std::string& server, const cb::SeededFile& file, const fs::path& payload,
                                 const fs::path& scratch, std::int64_t mem_mb) {
  const auto dir = scratch / "run-dead";
  fs::create_directories(dir);
  std::fprintf(stderr, "stream_bench: %d dead reads beside a healthy stream...\n", kDeadReads);
  cb::BenchServer child(server, dir, mem_mb);
  const std::string& base = child.base();
  DeadSwarmFigures f;
  const std::string url = base + "/stream?link=" + escaped(file.magnet) + "&index=1";
  // The healthy torrent's metadata first: both figures are of reads alone.
  f.ok = !failed(fetch(url, 0, 1, payload));
  std::vector<std::string> dead;
  for (int i = 0; i < kDeadTorrents && f.ok; ++i) {
    const auto data = dir / ("dead-" + std::to_string(i) + ".bin");
    std::ofstream(data, std::ios::binary) << std::string(4 << 20, static_cast<char>('a' + i));
    const auto made = ts::make_torrent_of(data, 256 << 10, ts::TorrentFormat::v1);
    ts::HttpRequest up;
    up.url = base + "/torrent/upload";
    up.method = "POST";
    up.form = {{"file", made.bytes, "dead.torrent", "application/x-bittorrent"}, {"save", "false", "", ""}};
    const auto r = ts::http_request(up);
    f.ok = r.status == 200;
    dead.push_back(ts::short_hash_hex(made.info->info_hashes()));
  }
  const auto sample = [&](int n) {
    // A fresh region each time: nothing of it is in memory yet.
    const auto r = fetch(url, file.size / (3 * kFirstByteSamples + 2) * (n + 1), 1, payload);
    if (failed(r)) f.ok = false;
    return r.first_byte_ms;
  };
  // Alone before and after the dead reads, beside them in between: a drift
  // of the swarm over the run weighs on both sides alike.
  std::vector<double> alone, beside;
  for (int n = 0; n < kFirstByteSamples && f.ok; ++n) alone.push_back(sample(n));
  std::vector<std::thread> waiting;
  for (int i = 0; i < kDeadReads && f.ok; ++i) {
    waiting.emplace_back([&, i] {
      ts::HttpRequest request;
      request.url = base + "/stream?link=" + dead[static_cast<std::size_t>(i % kDeadTorrents)] + "&index=1";
      request.range = "bytes=" + std::to_string((i / kDeadTorrents) * (512 << 10)) + "-";
      // Long enough for the samples beside them; the client then goes away.
      request.timeout = std::chrono::seconds(30);
      ts::http_request(request);
    });
  }
  const auto readers = [&] {
    const auto h = ts::http_get(base + "/health");
    const auto at = h.body.find("\"readers\":");
    return at == std::string::npos ? -1L : std::atol(h.body.c_str() + at + 10);
  };
  // A server whose waiting reads hold every permit never opens them all:
  // measured all the same, beside those that did open.
  if (f.ok && !ts::wait_until([&] { return readers() >= kDeadReads; }, std::chrono::milliseconds(5000)))
    std::fprintf(stderr, "stream_bench: only %ld of %d dead reads open\n", readers(), kDeadReads);
  for (int n = 0; n < kFirstByteSamples && f.ok; ++n) beside.push_back(sample(kFirstByteSamples + n));
  for (auto& t : waiting) t.join();
  if (f.ok && !ts::wait_until([&] { return readers() == 0; })) f.ok = false;
  for (int n = 0; n < kFirstByteSamples && f.ok; ++n) alone.push_back(sample(2 * kFirstByteSamples + n));
  child.stop();
  f.alone_ms = cb::median_of(alone);
  f.beside_ms = cb::median_of(beside);
  f.alone_worst_ms = alone.empty() ? 0 : *std::max_element(alone.begin(), alone.end());
  f.beside_worst_ms = beside.empty() ? 0 : *std::max_element(beside.begin(), beside.end());
  return f;
}

// This process's own use so far: the plain session runs in it.
cb::BenchServer::Usage process_usage() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {u.ru_minflt, secs(u.ru_utime) + secs(u.ru_stime)};
}

double mb_per_s(const Fetch& f) {
  return static_cast<double>(f.bytes) / 1048576.0 / (f.total_ms / 1000.0);
}

// The programs in turns on one seeder, `rounds` times each, the first budget
// only: a fresh server for one reader and one for the readers each time.
int compare(const std::vector<std::string>& programs, int rounds, const cb::SeededFile& file,
            const fs::path& payload, const fs::path& scratch, std::int64_t mem_mb, int readers) {
  cb::SideBySide table(programs);
  int status = 0;
  char many_label[48];
  std::snprintf(many_label, sizeof many_label, "%d readers' total (MB/s)", readers);
  for (int round = 0; round < rounds; ++round) {
    for (const auto p : table.order(round)) {
      const std::string tag = "-" + std::to_string(round) + "-" + std::to_string(p);
      const auto one = run_server(programs[p], file, payload, scratch, mem_mb, 1, tag);
      const auto many = run_server(programs[p], file, payload, scratch, mem_mb, readers, tag);
      bool ok = true;
      for (const Fetch* f : {&one.cold, &one.ranged, &one.whole, &one.back}) ok = !failed(*f) && ok;
      for (const Fetch& f : many.slices) ok = !failed(f) && ok;
      for (const auto* run : {&one, &many}) ok = ok && run->disk.with_payload.empty();
      if (!ok) {
        status = 1;
        continue;
      }
      table.add("cold magnet first byte (ms)", p, one.cold.first_byte_ms);
      table.add("seek to 70 % first byte (ms)", p, one.ranged.first_byte_ms);
      table.add("whole file (MB/s)", p, mb_per_s(one.whole));
      table.add("whole file CPU (s/GiB)", p,
                one.whole_cost.cpu_s / (static_cast<double>(one.whole.bytes) / 1073741824.0));
      table.add("seek back to 10 % (ms)", p, one.back.first_byte_ms);
      table.add(many_label, p, many.slices_mb_per_s);
      table.add("peak RSS, one reader (MiB)", p, static_cast<double>(one.peak) / 1048576.0);
      table.add("peak RSS, readers (MiB)", p, static_cast<double>(many.peak) / 1048576.0);
      std::printf("round %d program %zu: cold %.1f ms, 70 %% %.1f ms, whole %.1f MB/s, back %.1f ms, "
                  "%d readers %.1f MB/s\n",
                  round, p, one.cold.first_byte_ms, one.ranged.first_byte_ms, mb_per_s(one.whole),
                  one.back.first_byte_ms, readers, many.slices_mb_per_s);
      std::fflush(stdout);
      std::error_code ec;
      for (int r : {1, readers})
        fs::remove_all(scratch / ("run-" + std::to_string(mem_mb) + "-" + std::to_string(r) + tag), ec);
    }
  }
  table.print();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string budgets_text = "256,512,1024";
  int readers = 4;
  std::string server = cb::server_program();
  std::vector<std::string> programs;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mem-mb" && i + 1 < argc) budgets_text = argv[++i];
    else if (a == "--compare" && i + 1 < argc) programs.push_back(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--readers" && i + 1 < argc) readers = std::atoi(argv[++i]);
    else if (a == "--server" && i + 1 < argc) server = argv[++i];
    else positional.push_back(a);
  }
  const std::int64_t size_mib = positional.size() > 0 ? std::atoll(positional[0].c_str()) : 2048;
  const int piece_kib = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 4096;
  const auto budgets = cb::number_list(budgets_text);
  bool budgets_ok = !budgets.empty();
  for (const auto b : budgets) budgets_ok = budgets_ok && b >= 64;
  if (size_mib < 1 || piece_kib < 16 || !budgets_ok || readers < 2 || rounds < 1 || programs.size() == 1)
    die("usage: stream_bench [size_mib] [piece_kib] [--mem-mb N[,N...]] [--readers N>=2] "
        "[--server PATH | --compare PATH --compare PATH... [--rounds N]]");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto scratch = fs::temp_directory_path() / ("cv-stream-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::fprintf(stderr, "stream_bench: writing %lld MiB...\n", static_cast<long long>(size_mib));
  const auto payload = cb::write_payload(scratch, size_mib * 1048576);
  int status = 0;
  try {
    cb::BenchSeeder seeder(payload, piece_kib, scratch, false);
    const auto& file = seeder.file();
    if (!programs.empty()) {
      status = compare(programs, rounds, file, payload, scratch, budgets.front(), readers);
    } else {
      std::fprintf(stderr, "stream_bench: plain session at 70 %%...\n");
      const double plain70 = cb::plain_piece_ms(file.torrent, file.port, file.size / 10 * 7,
                                                scratch / "plain70");
      std::printf("file %lld MiB, %d KiB pieces; server vs a plain libtorrent session on the same "
                  "seeder in the same run (whole file: a plain run before and after the server's)\n",
                  static_cast<long long>(size_mib), piece_kib);
      std::printf("%6s %-30s %12s %12s %8s %s\n", "budget", "figure", "server", "plain", "ratio",
                  "target");
      for (const auto mem_mb : budgets) {
        std::fprintf(stderr, "stream_bench: plain session...\n");
        const auto plain_before = process_usage();
        const auto plain = cb::run_plain(file.torrent, file.port, false, scratch / "plain");
        const auto plain_after = process_usage();
        const auto one = run_server(server, file, payload, scratch, mem_mb, 1);
        // A second plain run right after the server's: on a shared machine the
        // rate drifts, and the server's whole-file read sat between the two.
        std::fprintf(stderr, "stream_bench: plain session again...\n");
        const auto plain_again = cb::run_plain(file.torrent, file.port, false, scratch / "plain");
        // Both fetched the same bytes: the rate of the two together.
        const double plain_rate = 2.0 / (1.0 / plain.mb_per_s + 1.0 / plain_again.mb_per_s);
        const auto many = run_server(server, file, payload, scratch, mem_mb, readers);
        for (const Fetch* f : {&one.cold, &one.ranged, &one.whole, &one.back})
          if (failed(*f)) status = 1;
        for (const Fetch& f : many.slices)
          if (failed(f)) status = 1;
        const double mbps = static_cast<double>(one.whole.bytes) / 1048576.0 / (one.whole.total_ms / 1000.0);
        const auto line = [&](const char* figure, double server_value, const std::string& plain_text,
                              double ratio, const char* target) {
          std::printf("%6lld %-30s %12.1f %12s %8.2f %s\n", static_cast<long long>(mem_mb), figure,
                      server_value, plain_text.c_str(), ratio, target);
        };
        const auto num = [](double v) {
          char cell[32];
          std::snprintf(cell, sizeof cell, "%.1f", v);
          return std::string(cell);
        };
        line("cold magnet first byte (ms)", one.cold.first_byte_ms, num(plain.first_piece_ms),
             one.cold.first_byte_ms / plain.first_piece_ms, "<= 100 ms");
        line("seek to 70 % first byte (ms)", one.ranged.first_byte_ms, num(plain70),
             one.ranged.first_byte_ms / plain70, "<= 50 ms");
        line("whole file (MB/s)", mbps, num(plain_rate), mbps / plain_rate, ">= 0.90x");
        const double gib = static_cast<double>(one.whole.bytes) / 1073741824.0;
        const double plain_gib = static_cast<double>(file.size) / 1073741824.0;
        const double plain_cpu = (plain_after.cpu_s - plain_before.cpu_s) / plain_gib;
        const double plain_faults =
            static_cast<double>(plain_after.minor_faults - plain_before.minor_faults) / plain_gib;
        const double cpu = one.whole_cost.cpu_s / gib;
        const double faults = static_cast<double>(one.whole_cost.minor_faults) / gib;
        line("whole file CPU (s/GiB)", cpu, num(plain_cpu), cpu / plain_cpu, "-");
        line("whole file minor faults (/GiB)", faults, num(plain_faults), faults / plain_faults, "-");
        line("seek back to 10 % (ms)", one.back.first_byte_ms, "-", one.back.first_byte_ms / 1000.0,
             "<= 1000 ms");
        char four[48];
        std::snprintf(four, sizeof four, "%d readers' total (MB/s)", readers);
        line(four, many.slices_mb_per_s, num(mbps), many.slices_mb_per_s / mbps, ">= 1.00x one reader");
        const double allowed = static_cast<double>(mem_mb + 64);
        for (const auto* run : {&one, &many}) {
          const double rss = static_cast<double>(run->peak) / 1048576.0;
          line(run == &one ? "peak RSS, one reader (MiB)" : "peak RSS, readers (MiB)", rss, "-",
               rss / allowed, "<= budget + 64 MiB");
          if (!run->disk.with_payload.empty()) {
            status = 1;
            for (const auto& p : run->disk.with_payload) std::printf("  payload on disk in %s\n", p.c_str());
          }
          if (run->exit_status != 0) std::printf("  server exit %d\n", run->exit_status);
        }
        std::fflush(stdout);
      }
      const auto dead = run_dead_swarms(server, file, payload, scratch, budgets.front());
      if (!dead.ok) status = 1;
      std::printf("%6lld %-30s %12.1f %12.1f %8.2f %s\n", static_cast<long long>(budgets.front()),
                  "first byte beside 64 dead (ms)", dead.beside_ms, dead.alone_ms,
                  dead.beside_ms / dead.alone_ms, "<= 2x alone, or alone + 50 ms");
      std::printf("%6lld %-30s %12.1f %12.1f %8.2f %s\n", static_cast<long long>(budgets.front()),
                  "worst of them (ms)", dead.beside_worst_ms, dead.alone_worst_ms,
                  dead.beside_worst_ms / dead.alone_worst_ms, "-");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  if (status == 0) {
    fs::remove_all(scratch, ec);
  } else {
    fs::remove_all(scratch / "bench", ec);  // the payload; the logs stay
    std::fprintf(stderr, "stream_bench: kept %s\n", scratch.c_str());
  }
  curl_global_cleanup();
  return status;
}
