#pragma once
// The yardstick of the benches: a plain libtorrent session with default
// settings (loopback only) downloading the seeded file to disk.
#include <utility>

#include <cstdint>
#include <filesystem>
#include <string>

namespace cv::bench {

struct PlainFigures {
  double first_piece_ms = 0;  // from add to the first piece finished
  double mb_per_s = 0;        // whole torrent, from add to finished
};

// Added the fast way: paused, not auto-managed, the seeder connected, then
// resumed. The payload goes under `save` (removed afterwards).
PlainFigures run_plain(const std::string& torrent, int seeder_port, bool utp,
                       const std::filesystem::path& save);

// A fresh plain session that wants only the piece holding byte `offset` of
// the torrent (priority 0 elsewhere, a deadline on it): ms from add to that
// piece finished.
double plain_piece_ms(const std::string& torrent, int seeder_port, std::int64_t offset,
                      const std::filesystem::path& save);

}  // namespace cv::bench
