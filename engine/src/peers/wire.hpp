#pragma once
// BitTorrent messages the stream plugin writes itself, framed (length prefix
// first) for peer_connection_handle::send_buffer.
#include <cstdint>
#include <string>

namespace cv::engine::wire {

std::string interested();
std::string not_interested();
std::string have(int piece);
std::string request(int piece, int start, int length);
std::string cancel(int piece, int start, int length);
// Fast extension (BEP 6).
std::string reject(int piece, int start, int length);
// libtorrent's lt_donthave extension message, under the id the peer gave it.
std::string dont_have(int extension_id, int piece);

}  // namespace cv::engine::wire
