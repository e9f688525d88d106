#pragma once
// The engine's session plugin on every torrent connection. A held torrent may
// be streamed, and its pieces evicted, at any moment, so it never tells a
// peer it is "upload only" (libtorrent says so in its handshake whenever no
// piece is wanted, and a seed then closes the connection); where each peer
// listens is remembered on the torrent's storage so it can be dialled again.
// Evicted pieces stay had in libtorrent 2.0.8 until a recheck, so the plugin
// keeps peers honestly informed instead: it sends dont-have for them (a seed
// thus never sees the torrent as complete), refuses requests for them before
// libtorrent's disk read, fetches them again for a reader and sends have
// once their hash matched.
#include <memory>

#include <libtorrent/extensions.hpp>

namespace cv::engine {

std::shared_ptr<lt::plugin> stream_peer_plugin();

}  // namespace cv::engine
