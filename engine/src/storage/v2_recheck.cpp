/*
 * Decides whether a recheck may forget a torrent's absent pieces, with the storage's own flags
 * tested first, then the files those pieces lie in, then the layers libtorrent holds for them. One
 * unsettled file refuses the whole torrent. The early yes for given layers rests on the flag that
 * note_added_layers sets on the same storage.
 */
#include "storage/v2_recheck.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "log.hpp"
#include "storage/mem_globals.hpp"
#include "storage/storage_key.hpp"

namespace cv::engine {
namespace {

bool whole_layer(const std::vector<std::vector<lt::sha256_hash>>& layers, const lt::file_storage& fs,
                 lt::file_index_t f) {
  const auto i = static_cast<std::size_t>(static_cast<int>(f));
  // The length alone proves nothing: a layer can have its full size while some hashes are still
  // zero, meaning not yet known.
  if (i >= layers.size() || static_cast<int>(layers[i].size()) != fs.file_num_pieces(f)) return false;
  return std::none_of(layers[i].begin(), layers[i].end(),
                      [](const lt::sha256_hash& h) { return h.is_all_zeros(); });
}

int known_hashes(const std::vector<std::vector<lt::sha256_hash>>& layers, lt::file_index_t f) {
  const auto i = static_cast<std::size_t>(static_cast<int>(f));
  if (i >= layers.size()) return 0;
  return static_cast<int>(std::count_if(layers[i].begin(), layers[i].end(),
                                        [](const lt::sha256_hash& h) { return !h.is_all_zeros(); }));
}

}  // namespace

bool recheck_keeps_v2_consistent(const lt::torrent_handle& handle, MemStorage& storage) {
  const lt::file_storage& fs = storage.files();
  if (!fs.v2() || storage.piece_layers_given()) return true;
  std::set<lt::file_index_t> files;
  for (const int p : storage.absent_pieces()) {
    // In a v2 torrent each file starts on a piece boundary, so a piece maps to one file; the set
    // then checks a file with many absent pieces once.
    const lt::file_index_t f = fs.file_index_at_piece(lt::piece_index_t(p));
    if (fs.file_size(f) > fs.piece_length()) files.insert(f);
  }
  if (files.empty()) return true;
  std::vector<std::vector<lt::sha256_hash>> layers;
  try {
    // Without v1 hashes libtorrent never weighs one check against the other.
    if (!handle.info_hashes().has_v1()) return true;
    layers = handle.piece_layers();
  } catch (const std::exception& e) {
    engine_debug_log(std::string("evict: piece layers: ") + e.what());
    // Layers that cannot be read count as unsettled, so the pieces stay had.
    return false;
  }
  for (const lt::file_index_t f : files) {
    const int first = static_cast<int>(fs.piece_index_at_file(f));
    // Inclusive: a file starting at piece 10 with 4 pieces ends at 13.
    const int last = first + fs.file_num_pieces(f) - 1;
    if (!whole_layer(layers, fs, f) || !storage.ever_verified(first, last)) {
      // A magnet's first connections predate the metadata and stay v1 ones,
      // which libtorrent never asks for a layer: it is known once every
      // block of the file was hashed, or a v2 connection answered.
      engine_debug_log("evict: " + fs.name() + ": file " + std::to_string(static_cast<int>(f)) + " layer " +
                       std::to_string(known_hashes(layers, f)) + " of " + std::to_string(fs.file_num_pieces(f)) +
                       " known, " + std::to_string(storage.verified_count(first, last)) + " pieces verified once");
      return false;
    }
  }
  return true;
}

void note_added_layers(const lt::torrent_handle& handle, const lt::torrent_info& added) {
  if (!added.info_hashes().has_v2()) return;
  // Looked up by the handle's hashes, not those of `added`; with no storage under that key nothing
  // is noted.
  if (const auto storage = find_storage(storage_key_of(handle.info_hashes())))
    storage->set_piece_layers_given(added.v2_piece_hashes_verified());
}

}  // namespace cv::engine
