#pragma once
// One piece of a torrent held in memory. Shared: the storage slot holds one
// reference and a reader copying from it holds another, so eviction never
// frees bytes that are still being copied.
#include <cstdint>
#include <memory>
#include <vector>

#include <libtorrent/sha1_hash.hpp>

#include "storage/piece_pool.hpp"

namespace cv::engine {

inline constexpr int kBlockSize = 16384;

struct Piece {
  explicit Piece(int size)
      : data(take_piece_buffer(size > 0 ? size : 1)),
        length(size),
        written(static_cast<std::size_t>((size + kBlockSize - 1) / kBlockSize), false) {}

  PieceBuffer data;
  int length = 0;
  std::vector<bool> written;
  int blocks_written = 0;
  std::uint64_t last_use = 0;
  bool verified = false;

  // Hash of the bytes as last hashed, kept so a recheck of a verified piece
  // does not hash it again; any write drops it.
  bool hash_cached = false;
  lt::sha1_hash sha1;
  std::vector<lt::sha256_hash> block_hashes;

  int block_count() const { return static_cast<int>(written.size()); }
  bool complete() const { return blocks_written == block_count(); }
};

using PiecePtr = std::shared_ptr<Piece>;

}  // namespace cv::engine
