/*
 * Writes a payload file of repeatable bytes and shares it from a child seeder process listening on
 * 127.0.0.1. The file has to be complete before the constructor runs, because the child hashes it
 * at start. The constructor then blocks for one line of JSON and fills file_ from it, so port,
 * magnet and torrent bytes are ready once it returns.
 */
#include "loopback_seeder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv::bench {

std::filesystem::path write_payload(const std::filesystem::path& dir, std::int64_t size) {
  const auto path = dir / "bench" / "movie.bin";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // The fixed seed gives the same bytes for the same size on each run.
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::int64_t at = 0; at < size;) {
    for (auto& word : chunk) word = random();
    // A chunk is 131072 words, or 1 MiB, so 2.5 MiB goes out as 1, 1 and 0.5.
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size() * 8), size - at);
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
    at += n;
  }
  // A failed write leaves the stream in error, so this one check covers the whole loop.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::string seeder_program() {
  // A variable set to an empty string counts as unset.
  if (const char* p = std::getenv("CV_SEEDER"); p && *p) return p;
#ifdef CV_SEEDER_PATH
  return CV_SEEDER_PATH;
#else
  return self_dir() + "/cv_seeder";
#endif
}

LoopbackSeeder::LoopbackSeeder(const std::filesystem::path& payload, int piece_kib,
                               const std::filesystem::path& scratch, bool utp) {
  const auto out_dir = scratch / "torrents";
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      seeder_program(), "--listen", "127.0.0.1", "--piece-kib", std::to_string(piece_kib),
      "--format", "v1", "--utp", utp ? "on" : "off", "--torrent-out", out_dir.string(), payload.string()});
  // Hashing a large file takes a while on a loaded machine.
  const std::string line = child_->read_line(600000);
  if (line.empty()) throw std::runtime_error("cv_seeder printed nothing");
  const auto doc = nlohmann::json::parse(line);
  // One payload was passed, so its torrent is the first entry; at() throws if a field is absent.
  const auto& t = doc.at("torrents").at(0);
  file_.path = payload;
  file_.port = doc.at("port").get<int>();
  file_.info_hash = t.at("info_hash").get<std::string>();
  file_.magnet = t.at("magnet").get<std::string>();
  file_.size = t.at("size").get<std::int64_t>();
  file_.torrent_file = t.at("torrent_file").get<std::string>();
  std::ifstream in(file_.torrent_file, std::ios::binary);
  file_.torrent.assign(std::istreambuf_iterator<char>(in), {});
  if (file_.torrent.empty()) throw std::runtime_error("cannot read " + file_.torrent_file);
}

LoopbackSeeder::~LoopbackSeeder() {
  if (child_) child_->stop(SIGTERM, 5000);
}

}  // namespace cv::bench
