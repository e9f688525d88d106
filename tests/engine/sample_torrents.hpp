#pragma once
// Builds small .torrent files in memory for the engine's unit tests.
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

namespace cv::engine::testing {

struct SampleFile {
  std::string path;  // inside the torrent, "/" separated
  std::int64_t size;
};

// v1-only metadata with made-up piece hashes (never checked against data).
inline std::string make_v1_torrent(const std::vector<SampleFile>& files,
                                   const std::vector<std::string>& trackers = {},
                                   int piece_size = 16384) {
  lt::file_storage fs;
  for (const auto& f : files) fs.add_file(f.path, f.size);
  lt::create_torrent ct(fs, piece_size, lt::create_torrent::v1_only);
  for (const lt::piece_index_t p : fs.piece_range()) {
    const int i = static_cast<int>(p);
    ct.set_hash(p, lt::hasher(reinterpret_cast<const char*>(&i), sizeof i).final());
  }
  int tier = 0;
  for (const auto& t : trackers) ct.add_tracker(t, tier++);
  std::string out;
  lt::bencode(std::back_inserter(out), ct.generate());
  return out;
}

// Hybrid (v1 + v2) metadata; the v2 part makes libtorrent add pad files
// between files. Hashes are computed over zero-filled content.
inline std::string make_hybrid_torrent(const std::vector<SampleFile>& files, int piece_size = 16384) {
  lt::file_storage fs;
  for (const auto& f : files) fs.add_file(f.path, f.size);
  lt::create_torrent ct(fs, piece_size);
  const lt::file_storage& laid = ct.files();
  const std::string zeros(static_cast<std::size_t>(piece_size), '\0');
  // v1 piece hashes over zeros, each piece cut to its real size.
  for (const lt::piece_index_t p : laid.piece_range())
    ct.set_hash(p, lt::hasher(zeros.data(), laid.piece_size(p)).final());
  // v2 per-file piece hashes (16 KiB blocks equal the piece size here).
  for (const lt::file_index_t f : laid.file_range()) {
    if (laid.pad_file_at(f) || laid.file_size(f) == 0) continue;
    const std::int64_t size = laid.file_size(f);
    const int pieces = static_cast<int>((size + piece_size - 1) / piece_size);
    for (int k = 0; k < pieces; ++k) {
      const std::int64_t len = std::min<std::int64_t>(piece_size, size - std::int64_t(k) * piece_size);
      ct.set_hash2(f, lt::piece_index_t::diff_type(k),
                   lt::hasher256(zeros.data(), static_cast<int>(len)).final());
    }
  }
  std::string out;
  lt::bencode(std::back_inserter(out), ct.generate());
  return out;
}

inline std::shared_ptr<lt::torrent_info> info_of(const std::string& bytes) {
  return std::make_shared<lt::torrent_info>(bytes, lt::from_span);
}

}  // namespace cv::engine::testing
