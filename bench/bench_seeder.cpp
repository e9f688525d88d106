/*
 * Prepares the seeding side of a bench: a payload goes to disk, a separate seeder program is
 * started on it, and what that program reports is gathered into one SeededFile. The payload must
 * be complete before a BenchSeeder is built, since the program is handed its path. Failures
 * surface as exceptions, so a constructed BenchSeeder holds a non-empty torrent.
 */
#include "bench_seeder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

namespace cv::bench {

std::filesystem::path write_payload(const std::filesystem::path& dir, std::int64_t size) {
  const auto path = dir / "bench" / "movie.bin";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // The fixed seed repeats the same bytes on every run of the same size.
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::int64_t at = 0; at < size;) {
    for (auto& word : chunk) word = random();
    // A chunk is 131072 words of 8 bytes, 1 MiB; the last write is cut to what is left, so 2.5 MiB
    // goes out as 1, 1 and 0.5.
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size() * 8), size - at);
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
    at += n;
  }
  // Write errors stick to the stream, so one check after the flush covers the earlier writes too.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::filesystem::path self_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : exe.parent_path();
}

std::string seeder_program() {
  // An empty CV_SEEDER counts as unset.
  if (const char* p = std::getenv("CV_SEEDER"); p && *p) return p;
#ifdef CV_SEEDER_PATH
  return CV_SEEDER_PATH;
#else
  return (self_dir() / "cv_seeder").string();
#endif
}

BenchSeeder::BenchSeeder(const std::filesystem::path& payload, int piece_kib,
                         const std::filesystem::path& scratch, bool utp)
    // Hashing a large file takes a while on a loaded machine.
    : process_(seeder_program(), {payload.string()},
               {"--listen", "127.0.0.1", "--piece-kib", std::to_string(piece_kib), "--format", "v1",
                "--utp", utp ? "on" : "off", "--torrent-out", (scratch / "torrents").string()},
               std::chrono::minutes(10)) {
  if (!process_.started() || process_.torrents().empty())
    throw std::runtime_error("cv_seeder did not start:\n" + process_.output());
  const auto& t = process_.torrents().front();
  file_.path = payload;
  file_.port = process_.port();
  file_.info_hash = t.info_hash;
  file_.magnet = t.magnet;
  file_.size = t.size;
  file_.torrent_file = t.torrent_file;
  std::ifstream in(file_.torrent_file, std::ios::binary);
  file_.torrent.assign(std::istreambuf_iterator<char>(in), {});
  if (file_.torrent.empty()) throw std::runtime_error("cannot read " + file_.torrent_file);
}

}  // namespace cv::bench
