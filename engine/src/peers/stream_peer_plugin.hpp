#pragma once
// The engine's session plugin on every torrent connection. A held torrent may
// be streamed, and its pieces evicted, at any moment, so it never tells a
// peer it is "upload only" (libtorrent says so in its handshake whenever no
// piece is wanted, and a seed then closes the connection); outgoing peers
// are remembered on the torrent's storage so a reader can dial them again.
#include <memory>

#include <libtorrent/extensions.hpp>

namespace cv::engine {

std::shared_ptr<lt::plugin> stream_peer_plugin();

}  // namespace cv::engine
