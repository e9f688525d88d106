#pragma once
// Reading links (a magnet link or a bare info-hash) and building magnets.
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/socket.hpp>

#include "config/outcome.hpp"

namespace cv::engine {

inline constexpr const char* kLinkError = "the link must be a magnet or a 40-character infohash";

// The lower-case 40-hex info-hash of a magnet (hex btih only) or bare hash.
Outcome<std::string> parse_link_hash(std::string_view link);

// libtorrent's magnet parser; only a result with a v1 info-hash is accepted.
Outcome<lt::add_torrent_params> parse_magnet(std::string_view text);

// Anything libtorrent reads as a magnet (base32 included), or a bare hash.
Outcome<lt::add_torrent_params> link_to_add_params(std::string_view link);

// Names the peers as x.pe too, so an add again from it finds its swarm.
std::string build_magnet(std::string_view hash, std::string_view name,
                         const std::vector<std::string>& trackers,
                         const std::vector<lt::tcp::endpoint>& peers = {});

// `magnet` (a stored link, possibly empty) naming `peers` too, each once;
// unchanged when it names them all already.
std::string magnet_with_peers(std::string_view magnet, std::string_view hash,
                              const std::vector<lt::tcp::endpoint>& peers);

// The peers a magnet names by x.pe; none for anything else.
std::vector<lt::tcp::endpoint> magnet_peers(std::string_view magnet);

// The add parameters' trackers, each distinct non-empty URL once.
std::vector<std::string> params_trackers(const lt::add_torrent_params& params);

}  // namespace cv::engine
