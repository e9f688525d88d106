// The server end to end: `corvanta --headless` on loopback streaming a large
// file of a loopback seeder (the cv_seeder program) over GET /stream, beside a
// plain libtorrent session fetching the same file from the same seeder in
// the same run. Prints a table of figures and ratios:
//   - first body byte of /stream?link=<magnet>&index=1&play on a cold magnet
//     (the server has never seen the torrent) vs the plain first piece;
//   - first body byte of a request ranged at 70 % vs a plain session that
//     wants only that piece;
//   - sustained MB/s of a whole-file read through /stream (bytes checked
//     against the file) vs the plain session's whole-file rate;
//   - the server's peak resident memory (VmHWM) vs the cache budget + 64 MiB;
//   - that no payload byte reached the disk under DATA_DIR.
//
// Usage: stream_bench [size_mib] [piece_kib] [--mem-mb N] [--server PATH]
//        (defaults 1024, 4096, 512, the corvanta program of this build)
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

#include <sys/wait.h>

#include "bench_seeder.hpp"
#include "bench_server.hpp"
#include "plain_session.hpp"
#include "support/child_process.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::int64_t mem_mb = 512;
  std::string server = cb::server_program();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mem-mb" && i + 1 < argc) mem_mb = std::atoll(argv[++i]);
    else if (a == "--server" && i + 1 < argc) server = argv[++i];
    else positional.push_back(a);
  }
  const std::int64_t size_mib = positional.size() > 0 ? std::atoll(positional[0].c_str()) : 1024;
  const int piece_kib = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 4096;
  if (size_mib < 1 || piece_kib < 16 || mem_mb < 64)
    die("usage: stream_bench [size_mib] [piece_kib] [--mem-mb N] [--server PATH]");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto scratch = fs::temp_directory_path() / ("cv-stream-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::fprintf(stderr, "stream_bench: writing %lld MiB...\n", static_cast<long long>(size_mib));
  const auto payload = cb::write_payload(scratch, size_mib * 1048576);
  int status = 0;
  try {
    cb::BenchSeeder seeder(payload, piece_kib, scratch, false);
    const auto& file = seeder.file();
    const std::int64_t at70 = file.size / 10 * 7;

    std::fprintf(stderr, "stream_bench: plain session...\n");
    const auto plain = cb::run_plain(file.torrent, file.port, false, scratch / "plain");
    const double plain70 = cb::plain_piece_ms(file.torrent, file.port, at70, scratch / "plain70");

    std::fprintf(stderr, "stream_bench: starting %s (log %s)...\n", server.c_str(), (scratch / "server.log").c_str());
    cb::BenchServer child(server, scratch, mem_mb);
    const std::string& base = child.base();

    const std::string link = escaped(file.magnet);
    const Fetch cold = fetch(base + "/stream?link=" + link + "&index=1&play", 0, 1 << 20, payload);
    const Fetch ranged = fetch(base + "/stream?link=" + link + "&index=1", at70, 1 << 20, payload);
    const Fetch whole = fetch(base + "/stream?link=" + link + "&index=1", 0, -1, payload);
    const std::int64_t peak = child.peak_bytes();
    const int exit_status = child.stop();
    const DiskCheck disk = payload_on_disk(child.data_dir(), payload, file.size);

    for (const auto* f : {&cold, &ranged, &whole}) {
      if (!f->error.empty() || (f->status != 200 && f->status != 206)) {
        std::fprintf(stderr, "stream_bench: request failed: status %ld %s\n", f->status,
                     f->error.c_str());
        status = 1;
      }
    }
    const double mbps = static_cast<double>(whole.bytes) / 1048576.0 / (whole.total_ms / 1000.0);
    const double allowed_mib = static_cast<double>(mem_mb + 64);
    std::printf("%-34s %12s %12s %8s %s\n", "figure", "server", "plain", "ratio", "target");
    std::printf("%-34s %12.1f %12.1f %8.2f %s\n", "cold magnet first body byte (ms)",
                cold.first_byte_ms, plain.first_piece_ms, cold.first_byte_ms / plain.first_piece_ms,
                "<= 100 ms");
    std::printf("%-34s %12.1f %12.1f %8.2f %s\n", "range at 70 % first byte (ms)",
                ranged.first_byte_ms, plain70, ranged.first_byte_ms / plain70, "<= 50 ms");
    std::printf("%-34s %12.1f %12.1f %8.2f %s\n", "whole file (MB/s)", mbps, plain.mb_per_s,
                mbps / plain.mb_per_s, ">= 0.85x");
    std::printf("%-34s %12.1f %12s %8.2f %s\n", "server peak RSS (MiB)",
                static_cast<double>(peak) / 1048576.0, "-",
                static_cast<double>(peak) / 1048576.0 / allowed_mib, "<= budget + 64 MiB");
    // The engine lets payload reach its memory budget (the total plus an
    // eighth from 512 MiB up, else plus 64 MiB) before writes wait.
    const double payload_budget_mib =
        static_cast<double>(mem_mb >= 512 ? mem_mb + mem_mb / 8 : mem_mb + 64);
    std::printf("%-34s %12.1f %12s %8.2f %s\n", "  same vs payload budget + 64 MiB",
                static_cast<double>(peak) / 1048576.0, "-",
                static_cast<double>(peak) / 1048576.0 / (payload_budget_mib + 64.0),
                "(engine budget rule)");
    std::printf("%-34s %12s\n", "whole body equals the file",
                whole.matches && whole.bytes == file.size ? "yes" : "NO");
    std::printf("%-34s %12s   (%lld files, %lld bytes under DATA_DIR)\n",
                "payload bytes on disk", disk.with_payload.empty() ? "none" : "FOUND",
                static_cast<long long>(disk.files), static_cast<long long>(disk.bytes));
    for (const auto& f : disk.with_payload) std::printf("  payload in %s\n", f.c_str());
    std::printf("memory: ENGINE_MEM_TOTAL_MB %lld, resident allowed %.0f MiB; server exit %d\n",
                static_cast<long long>(mem_mb), allowed_mib, exit_status);
    if (!whole.matches || whole.bytes != file.size || !disk.with_payload.empty()) status = 1;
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
