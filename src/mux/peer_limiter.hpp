#pragma once
// Per-peer connection admission. Loopback peers are never limited; every
// other connection takes one of 2048 permits and counts against the keys of
// its address: its exact address on the local network, otherwise all public
// peers together plus its IPv4 address or its IPv6 /64 and /48 networks.
#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace corvanta::mux {

// 17 bytes: kind, then up to 16 address bytes (unused ones zero).
using PeerKey = std::array<std::uint8_t, 17>;

enum class PeerKeyKind : std::uint8_t {
  LanV4 = 0,
  LanV6 = 1,
  AllPublic = 2,
  PublicV4 = 4,
  PublicV6Net64 = 5,
  PublicV6Net48 = 6,
};

struct PeerLimits {
  std::size_t total = 2048;         // all non-loopback connections
  std::size_t per_public = 64;      // one public IPv4 address or IPv6 /64
  std::size_t per_public_48 = 256;  // one public IPv6 /48
  std::size_t all_public = 1792;    // all public peers together
  std::size_t per_lan = 256;        // one local-network address
};

// Whether a peer (already canonical) belongs to the local network, given the
// connection's local address when known.
using LanTest = std::function<bool(const boost::asio::ip::address& peer,
                                   const std::optional<boost::asio::ip::address>& local)>;

// ::ffff:a.b.c.d becomes a.b.c.d; every other address is unchanged.
boost::asio::ip::address canonical_address(const boost::asio::ip::address& a);
bool is_loopback_peer(const boost::asio::ip::address& canonical);
PeerKey make_peer_key(PeerKeyKind kind, const boost::asio::ip::address& a);
// The keys a non-loopback peer counts against, in order.
std::vector<PeerKey> peer_keys(const boost::asio::ip::address& canonical, bool lan);

class PeerLimiter;

// Held by an admitted connection for its whole life.
class PeerLimitGuard {
 public:
  PeerLimitGuard() = default;  // loopback: nothing counted
  PeerLimitGuard(PeerLimitGuard&& o) noexcept;
  PeerLimitGuard& operator=(PeerLimitGuard&& o) noexcept;
  ~PeerLimitGuard() { release(); }
  const std::vector<PeerKey>& keys() const { return keys_; }

 private:
  friend class PeerLimiter;
  void release();
  std::shared_ptr<PeerLimiter> limiter_;
  std::vector<PeerKey> keys_;
};

class PeerLimiter : public std::enable_shared_from_this<PeerLimiter> {
 public:
  static std::shared_ptr<PeerLimiter> create(LanTest lan, PeerLimits limits = {});

  // A guard for an admitted peer, or nothing for a refused one. Addresses
  // may be IPv4-mapped; they are made canonical here.
  std::optional<PeerLimitGuard> admit(const boost::asio::ip::address& peer,
                                      const std::optional<boost::asio::ip::address>& local);

  std::size_t count(const PeerKey& key) const;  // 0 for a key not in the map
  std::size_t map_size() const;
  std::size_t permits_in_use() const { return permits_used_.load(); }

  struct KeyHash {
    std::size_t operator()(const PeerKey& k) const noexcept;
  };

 private:
  PeerLimiter(LanTest lan, PeerLimits limits) : lan_(std::move(lan)), limits_(limits) {}
  friend class PeerLimitGuard;
  std::size_t limit_of(const PeerKey& key) const;
  void release(const std::vector<PeerKey>& keys, bool had_permit);

  LanTest lan_;
  PeerLimits limits_;
  std::atomic<std::size_t> permits_used_{0};
  mutable std::mutex mu_;
  std::unordered_map<PeerKey, std::size_t, KeyHash> counts_;
};

}  // namespace corvanta::mux
