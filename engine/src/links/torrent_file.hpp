#pragma once
// .torrent bytes: loading them into libtorrent metadata and exporting a held
// torrent's info section with its own trackers.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "config/outcome.hpp"

namespace cv::engine {

using TorrentInfoPtr = std::shared_ptr<lt::torrent_info>;

// Code 400: "not a torrent file: empty", "not a torrent file: <libtorrent's
// text>", "a BitTorrent v2-only torrent is not supported".
Outcome<TorrentInfoPtr> load_torrent_bytes(std::string_view bytes);

// Distinct non-empty announce URLs of the metadata, in its order.
std::vector<std::string> torrent_trackers(const lt::torrent_info& info);

std::string bencode_string(std::string_view bytes);

// {announce, announce-list (one tier), info, piece layers}; only info
// without trackers, no piece layers when `piece_layers` is empty.
std::string export_torrent_bytes(std::string_view info_section,
                                 const std::vector<std::string>& trackers,
                                 std::string_view piece_layers = {});

// The bencoded "piece layers" value of the files whose layer libtorrent
// knows whole (`layers` as torrent_handle::piece_layers gives them); empty
// when it knows none. A torrent added with them never asks peers for them:
// libtorrent 2.0.8 stops a hybrid torrent whose forgotten pieces verify
// against such an answer.
std::string piece_layers_value(const lt::torrent_info& info,
                               const std::vector<std::vector<lt::sha256_hash>>& layers);

}  // namespace cv::engine
