#pragma once
// Records shared by the engine documents and the database rows: one file of
// a torrent and one peer address.
#include <cstdint>
#include <string>

namespace corvanta {

struct TorrentFileStat {
  std::int64_t id = 0;  // 1-based number in the engine's file order
  std::string path;
  std::int64_t length = 0;
  bool operator==(const TorrentFileStat&) const = default;
};

struct PeerEndpoint {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const PeerEndpoint&) const = default;
};

}  // namespace corvanta
