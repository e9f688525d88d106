/*
 * Loads .torrent bytes into libtorrent metadata and writes them back out as bencoded text. Export
 * is plain string building: the caller supplies the raw info section, the tracker list and, for v2
 * metadata, the value piece_layers_value made. Both writers must emit dictionary keys in byte
 * order, as bencoding requires.
 */
#include "links/torrent_file.hpp"

#include <algorithm>
#include <map>

#include "util/text.hpp"

namespace cv::engine {

Outcome<TorrentInfoPtr> load_torrent_bytes(std::string_view bytes) {
  using Result = Outcome<TorrentInfoPtr>;
  if (bytes.empty()) return Result::failure(kCodeBadInput, "not a torrent file: empty");
  lt::error_code ec;
  std::shared_ptr<lt::torrent_info> info;
  try {
    info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec,
        lt::from_span);
  } catch (const std::exception& e) {
    return Result::failure(kCodeBadInput, std::string("not a torrent file: ") + e.what());
  }
  if (ec) return Result::failure(kCodeBadInput, "not a torrent file: " + ec.message());
  // Hybrid torrents pass, since they carry a v1 hash as well.
  if (!info->info_hashes().has_v1())
    return Result::failure(kCodeBadInput, "a BitTorrent v2-only torrent is not supported");
  return Result::success(std::move(info));
}

std::vector<std::string> torrent_trackers(const lt::torrent_info& info) {
  std::vector<std::string> urls;
  for (const auto& entry : info.trackers()) urls.push_back(entry.url);
  std::vector<std::string> out;
  merge_unique(out, urls);
  return out;
}

// The length counts bytes, so binary data needs no escaping: "spam" becomes "4:spam".
std::string bencode_string(std::string_view bytes) {
  return std::to_string(bytes.size()) + ":" + std::string(bytes);
}

std::string piece_layers_value(const lt::torrent_info& info,
                               const std::vector<std::vector<lt::sha256_hash>>& layers) {
  const lt::file_storage& fs = info.orig_files();
  if (!fs.v2()) return {};
  // std::string compares its bytes as unsigned, so iterating the map gives the key order needed.
  std::map<std::string, std::string> by_root;  // bencoded keys in byte order
  for (const lt::file_index_t f : fs.file_range()) {
    const auto i = static_cast<std::size_t>(static_cast<int>(f));
    // A file no larger than one piece has no layer, as its root hash already covers it.
    if (fs.pad_file_at(f) || fs.file_size(f) <= fs.piece_length() || i >= layers.size()) continue;
    const auto& layer = layers[i];
    // A layer counts as whole only with one hash per piece and no all-zero hash, which marks one
    // still unknown. Any other file is left out rather than written in part.
    if (static_cast<int>(layer.size()) != fs.file_num_pieces(f) ||
        std::any_of(layer.begin(), layer.end(), [](const lt::sha256_hash& h) { return h.is_all_zeros(); }))
      continue;
    std::string hashes;
    for (const auto& h : layer) hashes.append(h.data(), lt::sha256_hash::size());
    const lt::sha256_hash root = fs.root(f);
    by_root[std::string(root.data(), lt::sha256_hash::size())] = std::move(hashes);
  }
  if (by_root.empty()) return {};
  std::string out = "d";
  for (const auto& [root, hashes] : by_root) out += bencode_string(root) + bencode_string(hashes);
  return out + "e";
}

std::string export_torrent_bytes(std::string_view info_section,
                                 const std::vector<std::string>& trackers,
                                 std::string_view piece_layers) {
  // The keys go out in sorted order: announce, announce-list, info, piece layers.
  std::string out = "d";
  if (!trackers.empty()) {
    out += bencode_string("announce") + bencode_string(trackers.front());
    // "ll" opens the list of tiers and its single tier; "ee" closes both.
    out += bencode_string("announce-list") + "ll";
    for (const auto& t : trackers) out += bencode_string(t);
    out += "ee";
  }
  out += bencode_string("info");
  // Appended byte for byte, since the info-hash is taken over exactly these bytes. It must already
  // be a complete bencoded dictionary.
  out.append(info_section);
  if (!piece_layers.empty()) {
    out += bencode_string("piece layers");
    out.append(piece_layers);
  }
  out += "e";
  return out;
}

}  // namespace cv::engine
