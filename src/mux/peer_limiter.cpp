/*
 * Counts open connections per peer and refuses those over a limit. admit turns the peer's address
 * into its keys, tests each key's count and the total under mu_, and only then takes a permit and
 * raises the counts. The guard it returns carries those keys, and its destructor hands them back
 * through release. The guard also shares ownership of the limiter, so the counts exist as long as
 * a counted connection does.
 */
#include "mux/peer_limiter.hpp"

#include <cstring>

namespace corvanta::mux {

namespace ip = boost::asio::ip;

ip::address canonical_address(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool is_loopback_peer(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6().is_loopback();
}

PeerKey make_peer_key(PeerKeyKind kind, const ip::address& a) {
  PeerKey key{};
  // The kind byte keeps apart keys with equal address bytes: 2001:db8::1 gives the same bytes for
  // its /64 and its /48.
  key[0] = static_cast<std::uint8_t>(kind);
  std::size_t used = 0;
  switch (kind) {
    case PeerKeyKind::AllPublic: used = 0; break;
    case PeerKeyKind::LanV4:
    case PeerKeyKind::PublicV4: used = 4; break;
    case PeerKeyKind::LanV6: used = 16; break;
    case PeerKeyKind::PublicV6Net64: used = 8; break;
    case PeerKeyKind::PublicV6Net48: used = 6; break;
  }
  // The kind must fit the address family, since to_v4 and to_v6 throw on the other one. AllPublic
  // reads no address bytes, so its key is the same for every peer.
  if (used == 4) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(&key[1], b.data(), 4);
  } else if (used > 0) {
    auto b = a.to_v6().to_bytes();
    std::memcpy(&key[1], b.data(), used);
  }
  return key;
}

std::vector<PeerKey> peer_keys(const ip::address& a, bool lan) {
  if (lan) return {make_peer_key(a.is_v4() ? PeerKeyKind::LanV4 : PeerKeyKind::LanV6, a)};
  if (a.is_v4())
    return {make_peer_key(PeerKeyKind::AllPublic, a), make_peer_key(PeerKeyKind::PublicV4, a)};
  return {make_peer_key(PeerKeyKind::AllPublic, a), make_peer_key(PeerKeyKind::PublicV6Net64, a),
          make_peer_key(PeerKeyKind::PublicV6Net48, a)};
}

std::size_t PeerLimiter::KeyHash::operator()(const PeerKey& k) const noexcept {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (auto b : k) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

std::shared_ptr<PeerLimiter> PeerLimiter::create(LanTest lan, PeerLimits limits) {
  return std::shared_ptr<PeerLimiter>(new PeerLimiter(std::move(lan), limits));
}

std::size_t PeerLimiter::limit_of(const PeerKey& key) const {
  switch (static_cast<PeerKeyKind>(key[0])) {
    case PeerKeyKind::LanV4:
    case PeerKeyKind::LanV6: return limits_.per_lan;
    case PeerKeyKind::AllPublic: return limits_.all_public;
    case PeerKeyKind::PublicV4:
    case PeerKeyKind::PublicV6Net64: return limits_.per_public;
    case PeerKeyKind::PublicV6Net48: return limits_.per_public_48;
  }
  return 0;
}

std::optional<PeerLimitGuard> PeerLimiter::admit(const ip::address& peer_in,
                                                 const std::optional<ip::address>& local_in) {
  ip::address peer = canonical_address(peer_in);
  if (is_loopback_peer(peer)) return PeerLimitGuard();
  std::optional<ip::address> local;
  if (local_in) local = canonical_address(*local_in);
  // Without a lan_ test, every peer that gets here counts as public.
  auto keys = peer_keys(peer, lan_ && lan_(peer, local));

  std::lock_guard lock(mu_);
  // All keys are tested before any is raised, so a refusal leaves nothing to undo. With a limit of
  // 64, the 64th connection sees 63 and passes, the 65th sees 64 and is refused.
  for (const auto& k : keys) {
    auto it = counts_.find(k);
    if (it != counts_.end() && it->second >= limit_of(k)) return std::nullopt;
  }
  // Only the accept loop and guard drops touch the permits; the map lock
  // keeps check-and-take in one step.
  std::size_t used = permits_used_.load();
  if (used >= limits_.total) return std::nullopt;
  permits_used_.store(used + 1);
  for (const auto& k : keys) ++counts_[k];
  PeerLimitGuard guard;
  guard.limiter_ = shared_from_this();
  guard.keys_ = std::move(keys);
  // Returning moves the guard and empties its limiter_. Its destructor runs while mu_ is still
  // held, and a real release there would lock mu_ twice.
  return guard;
}

void PeerLimiter::release(const std::vector<PeerKey>& keys, bool had_permit) {
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    auto it = counts_.find(k);
    if (it == counts_.end()) continue;
    // Dropping the last count erases the key, so the map holds only peers with open connections.
    if (it->second <= 1)
      counts_.erase(it);
    else
      --it->second;
  }
  if (had_permit) permits_used_.fetch_sub(1);
}

std::size_t PeerLimiter::count(const PeerKey& key) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t PeerLimiter::map_size() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

PeerLimitGuard::PeerLimitGuard(PeerLimitGuard&& o) noexcept
    : limiter_(std::move(o.limiter_)), keys_(std::move(o.keys_)) {}

PeerLimitGuard& PeerLimitGuard::operator=(PeerLimitGuard&& o) noexcept {
  if (this != &o) {
    release();
    limiter_ = std::move(o.limiter_);
    keys_ = std::move(o.keys_);
  }
  return *this;
}

void PeerLimitGuard::release() {
  if (!limiter_) return;
  limiter_->release(keys_, true);
  limiter_.reset();
  keys_.clear();
}

}  // namespace corvanta::mux
