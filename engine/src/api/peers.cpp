/*
 * Turns libtorrent's peer list into a short JSON list of endpoints worth saving, and such a list
 * back into endpoints to dial. Saving filters the peers, finds the address each one can be dialled
 * at, sorts them all, and only then drops duplicates and applies the cap. Reading skips a
 * malformed element without reporting it, so one bad entry does not cost the rest.
 */
#include "api/peers.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace cv::engine {

bool peer_rank_less(const RankedPeer& a, const RankedPeer& b) {
  if (a.seed != b.seed) return a.seed;
  if (a.fail_count != b.fail_count) return a.fail_count < b.fail_count;
  return a.rate > b.rate;
}

nlohmann::json peers_document(const std::vector<lt::peer_info>& peers, const KnownPeers* known) {
  std::vector<RankedPeer> ranked;
  for (const auto& p : peers) {
    if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
    lt::tcp::endpoint at = p.ip;
    if (!(p.flags & lt::peer_info::outgoing_connection)) {
      const auto listening = known ? known->dialable_of(p.ip) : std::nullopt;
      if (!listening) continue;
      at = *listening;
    }
    if (at.port() == 0) continue;
    // Both speeds are widened before the addition, so their sum cannot overflow an int.
    ranked.push_back({bool(p.flags & lt::peer_info::seed), p.failcount,
                      std::int64_t{p.up_speed} + std::int64_t{p.down_speed},
                      at.address().to_string(), at.port()});
  }
  std::sort(ranked.begin(), ranked.end(), peer_rank_less);
  nlohmann::json out = nlohmann::json::array();
  // The list is already sorted, so the first copy of an endpoint is its best-ranked one. Skipped
  // duplicates do not count towards the cap.
  std::set<std::pair<std::string, int>> seen;
  for (const auto& r : ranked) {
    if (out.size() >= kPeersMax) break;
    if (!seen.insert({r.ip, r.port}).second) continue;
    out.push_back({{"ip", r.ip}, {"port", r.port}});
  }
  return out;
}

std::vector<lt::tcp::endpoint> endpoints_of(const nlohmann::json& array) {
  std::vector<lt::tcp::endpoint> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (out.size() >= kPeersMax) break;
    if (!element.is_object()) continue;
    const auto ip = element.find("ip");
    const auto port = element.find("port");
    if (ip == element.end() || port == element.end() || !ip->is_string()) continue;
    if (!port->is_number_integer()) continue;
    std::int64_t number = 0;
    if (port->is_number_unsigned()) {
      const auto u = port->get<std::uint64_t>();
      // Tested while still unsigned, because a value above the signed 64-bit range could turn
      // negative in the cast.
      if (u > 65535) continue;
      number = static_cast<std::int64_t>(u);
    } else {
      number = port->get<std::int64_t>();
    }
    if (number < 1 || number > 65535) continue;
    const std::string text = ip->get<std::string>();
    boost::system::error_code ec;
    // Dotted IPv4 text fails this parse and gets its second try below; the element is skipped only
    // when both fail.
    lt::address address = boost::asio::ip::make_address_v6(text, ec);
    if (ec) {
      ec.clear();
      address = boost::asio::ip::make_address_v4(text, ec);
    }
    if (ec) continue;
    out.emplace_back(address, static_cast<unsigned short>(number));
  }
  return out;
}

}  // namespace cv::engine
