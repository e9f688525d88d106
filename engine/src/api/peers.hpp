#pragma once
// Peer lists handed across the interface: which connected peers are worth
// saving, best first, and which given endpoints are worth dialling.
#include <cstdint>
#include <string>
#include <vector>

#include <libtorrent/address.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/socket.hpp>
#include <nlohmann/json.hpp>

#include "peers/known_peers.hpp"

namespace cv::engine {

inline constexpr std::size_t kPeersMax = 30;

struct RankedPeer {
  bool seed = false;
  int fail_count = 0;
  std::int64_t rate = 0;
  std::string ip;
  int port = 0;
};

// Seeds first, then fewer failures, then the higher rate.
bool peer_rank_less(const RankedPeer& a, const RankedPeer& b);

// The peers past connecting and handshaking with a port, ranked, each
// endpoint once, at most 30, as [{"ip", "port"}]. A peer that dialled in is
// listed where `known` says it listens, and left out when that is unknown
// (its source port takes no connection).
nlohmann::json peers_document(const std::vector<lt::peer_info>& peers, const KnownPeers* known);

// The endpoints of a parsed array, in order, at most 30; elements that are
// not {"ip": address text, "port": 1..65535 integer} are skipped.
std::vector<lt::tcp::endpoint> endpoints_of(const nlohmann::json& array);

}  // namespace cv::engine
