// Where a torrent's peers can be dialled again, and the peer list handed to
// the peer cache: a peer that dialled in is listed at its listen port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <libtorrent/peer_info.hpp>

#include "api/peers.hpp"
#include "peers/known_peers.hpp"

namespace cv::engine {
namespace {

lt::tcp::endpoint ep(const char* ip, unsigned short port) {
  return {lt::make_address(ip), port};
}

TEST(KnownPeers, KeepsTheNewestDialableEndpointOfEachPeer) {
  KnownPeers known;
  known.remember(ep("127.0.0.2", 40001), ep("127.0.0.2", 6881));  // dialled in from 40001
  known.remember(ep("127.0.0.3", 6882), ep("127.0.0.3", 6882));   // dialled by us
  known.remember(ep("127.0.0.4", 1), ep("0.0.0.0", 6883));        // no address: not dialable
  known.remember(ep("127.0.0.2", 40002), ep("127.0.0.2", 6881));  // the same peer again
  EXPECT_EQ(known.dialable(), (std::vector<lt::tcp::endpoint>{ep("127.0.0.3", 6882), ep("127.0.0.2", 6881)}));
  EXPECT_EQ(known.dialable_of(ep("127.0.0.2", 40002)), ep("127.0.0.2", 6881));
  EXPECT_FALSE(known.dialable_of(ep("127.0.0.2", 40001)));
  EXPECT_FALSE(known.dialable_of(ep("127.0.0.4", 1)));

  for (unsigned short n = 0; n < KnownPeers::kMax + 5; ++n)
    known.remember(ep("127.0.1.1", static_cast<unsigned short>(7000 + n)),
                   ep("127.0.1.1", static_cast<unsigned short>(7000 + n)));
  const auto all = known.dialable();
  ASSERT_EQ(all.size(), KnownPeers::kMax);
  EXPECT_EQ(all.back(), ep("127.0.1.1", static_cast<unsigned short>(7000 + KnownPeers::kMax + 4)));

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(known.take_refresh_turn(t0, std::chrono::seconds(60)));
  EXPECT_FALSE(known.take_refresh_turn(t0 + std::chrono::seconds(59), std::chrono::seconds(60)));
  EXPECT_TRUE(known.take_refresh_turn(t0 + std::chrono::seconds(60), std::chrono::seconds(60)));
}

TEST(PeersDocument, ListsAPeerThatDialledInAtItsListenPort) {
  KnownPeers known;
  known.remember(ep("127.0.0.2", 40001), ep("127.0.0.2", 6881));
  std::vector<lt::peer_info> peers(3);
  peers[0].ip = ep("127.0.0.2", 40001);  // dialled in, listen port known
  peers[1].ip = ep("127.0.0.3", 40002);  // dialled in, no listen port given
  peers[2].ip = ep("127.0.0.4", 6884);   // dialled by us
  peers[2].flags = lt::peer_info::outgoing_connection;
  const auto doc = peers_document(peers, &known);
  ASSERT_TRUE(doc.is_array());
  std::vector<std::string> listed;
  for (const auto& p : doc) listed.push_back(p["ip"].get<std::string>() + ":" + std::to_string(p["port"].get<int>()));
  EXPECT_EQ(listed, (std::vector<std::string>{"127.0.0.2:6881", "127.0.0.4:6884"}));
  EXPECT_EQ(peers_document(peers, nullptr).size(), 1u) << "without known endpoints only the dialled peer";
}

}  // namespace
}  // namespace cv::engine
