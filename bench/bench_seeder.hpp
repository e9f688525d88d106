#pragma once
// The benches' swarm: a file of random bytes in a scratch folder, seeded by
// the cv_seeder program on 127.0.0.1 in a process of its own (so its mapped
// file pages never count in the measured process).
#include <utility>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/server_process.hpp"

namespace cv::bench {

struct SeededFile {
  std::filesystem::path path;     // the payload on disk
  std::string torrent_file;       // the .torrent cv_seeder wrote
  std::string torrent;            // its bytes
  std::string info_hash;          // 40 hex digits
  std::string magnet;             // with x.pe naming the seeder
  std::int64_t size = 0;
  int port = 0;
};

// Writes `size` bytes of seeded random data to `dir`/bench/movie.bin.
std::filesystem::path write_payload(const std::filesystem::path& dir, std::int64_t size);

class BenchSeeder {
 public:
  // Seeds `payload` (a v1 torrent of `piece_kib` KiB pieces); with `utp`
  // it accepts uTP too, so one seeder serves TCP and uTP clients. Throws on
  // failure.
  BenchSeeder(const std::filesystem::path& payload, int piece_kib,
              const std::filesystem::path& scratch, bool utp = true);
  const SeededFile& file() const { return file_; }

 private:
  test_support::SeederProcess process_;
  SeededFile file_;
};

// The cv_seeder program: $CV_SEEDER, else the one this build made.
std::string seeder_program();

// The directory of the running bench binary.
std::filesystem::path self_dir();

}  // namespace cv::bench
