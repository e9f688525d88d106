// Where a torrent's peers can be dialled again, and the peer list handed to
// the peer cache: a peer that dialled in is listed at its listen port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <libtorrent/peer_info.hpp>

#include "api/peers.hpp"
#include "loopback_swarm.hpp"
#include "peers/known_peers.hpp"
#include "peers/peer_refresh.hpp"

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

// A dial to a peer that takes the connection and never answers the
// handshake is under way until it times out: a refresh must not drop it
// (redials at the reader's pace never got past a slow dial).
TEST(PeerRefresh, ADialUnderWayToAKnownPeerIsSeen) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  const lt::tcp::endpoint silent_ep = ep("127.0.0.1", port);
  test::TorrentData data({{"a.bin", 1 << 20}}, 16384, false);
  test::Downloader downloader;
  auto handle = downloader.add(data, false);
  KnownPeers known;
  known.remember(silent_ep, silent_ep);
  KnownPeers other;
  other.remember(ep("127.0.0.1", 1), ep("127.0.0.1", 1));
  EXPECT_FALSE(dialling_known(handle, known)) << "nothing dialled yet";
  handle.connect_peer(silent_ep);
  EXPECT_TRUE(test::wait_until([&] { return dialling_known(handle, known); }, std::chrono::seconds(10)));
  EXPECT_FALSE(dialling_known(handle, other));
  EXPECT_FALSE(dialling_known(handle, KnownPeers{}));
  silent.close();
}

// A failed dial holds redials back for a while: libtorrent dials the peer
// again over TCP about a second after a uTP dial failed.
TEST(KnownPeers, AFailedDialIsSeenForAWhile) {
  KnownPeers known;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(known.dial_failed_within(t0, std::chrono::seconds(3))) << "none failed yet";
  const lt::tcp::endpoint seed(lt::make_address("127.0.0.1"), 6881), stranger(lt::make_address("127.0.0.1"), 6999);
  known.note_failed_dial(stranger, t0);
  EXPECT_FALSE(known.dial_failed_within(t0, std::chrono::seconds(3))) << "an unknown address's failure";
  known.remember(seed, seed);
  known.note_failed_dial(seed, t0);
  EXPECT_TRUE(known.dial_failed_within(t0 + std::chrono::seconds(2), std::chrono::seconds(3)));
  EXPECT_FALSE(known.dial_failed_within(t0 + std::chrono::seconds(3), std::chrono::seconds(3)));
}

}  // namespace
}  // namespace cv::engine
