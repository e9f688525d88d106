/*
 * Remembers peer addresses per info-hash in SQLite. save_peers turns each endpoint into text with
 * peer_addr_text, upserts it and then trims the table by count and by age; recent_peers reads the
 * text back through peer_from_addr_text. The two text functions must stay a pair, and the stored
 * address is also part of the row key. Both database functions hold the Db lock from their first
 * statement until they return.
 */
#include "db/peer_cache.hpp"

#include <charconv>
#include <limits>

#include "db/row_hash.hpp"
#include "lib/clock.hpp"
#include "lib/ip_text.hpp"
#include "lib/white_space.hpp"

namespace corvanta {

namespace {

// Clamps instead of overflowing: -2 minus the largest int64 gives the smallest int64. With a
// positive b the overflow can only be downwards, so the sign of b picks the limit.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// Digits only, 1..65535.
std::optional<std::uint16_t> port_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer refuses trailing text such as "80x", which from_chars alone would
  // accept as 80.
  if (ec != std::errc() || p != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port"; port 0 allowed here, rejected by the caller.
std::optional<PeerEndpoint> parse_socket_addr(std::string_view t) {
  if (!t.empty() && t.front() == '[') {
    auto close = t.find(']');
    // For "[::1]:80" close is 4, so the address is the 3 characters from index 1 and the port
    // starts at index 6.
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':')
      return std::nullopt;
    auto ip = parse_ipv6(t.substr(1, close - 1));
    auto port = port_digits(t.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return PeerEndpoint{ip->text(), *port};
  }
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(t.substr(0, colon));
  auto port = port_digits(t.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return PeerEndpoint{ip->text(), *port};
}

}  // namespace

std::string peer_addr_text(const PeerEndpoint& peer) {
  std::string port = std::to_string(peer.port);
  if (auto v4 = parse_ipv4(peer.ip)) return v4->text() + ":" + port;
  // The brackets set the colons of an IPv6 address apart from the one before the port.
  if (auto v6 = parse_ipv6(peer.ip)) return "[" + v6->text() + "]:" + port;
  return peer.ip + ":" + port;
}

std::optional<PeerEndpoint> peer_from_addr_text(std::string_view addr) {
  std::string_view t = trim_white_space(addr);
  if (t.empty()) return std::nullopt;
  if (auto sock = parse_socket_addr(t)) {
    if (sock->port == 0) return std::nullopt;
    return sock;
  }
  // Other text with a usable port is taken with its host unchecked: "peer.test:+6881" gives
  // "peer.test" and 6881. The last colon splits, so an unbracketed "::1:80" gives "::1" and 80.
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = t.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  std::string_view port_text = t.substr(colon + 1);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  auto port = port_digits(port_text);
  if (!port || *port == 0) return std::nullopt;
  return PeerEndpoint{std::string(host), *port};
}

Status<> save_peers(const Db& db, std::string_view hash, const std::vector<PeerEndpoint>& peers) {
  if (peers.empty()) return ok_unit();
  auto key = db::row_hash(hash);
  if (!key) return err(std::string(db::kInvalidHash));
  auto now = static_cast<std::int64_t>(now_secs());
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  std::size_t count = std::min(peers.size(), kPeersPerHash);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& peer = peers[i];
    if (trim_white_space(peer.ip).empty() || peer.port == 0) continue;
    // A peer seen again keeps its row and only gets a new seen_at, which protects it from both
    // deletes below.
    auto upsert = conn.prepare_bound(
        "INSERT INTO peer_cache (hash, addr, seen_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(hash, addr) DO UPDATE SET seen_at = excluded.seen_at",
        *key, peer_addr_text(peer), now);
    if (!upsert) return err(std::move(upsert).error());
    if (auto st = upsert->run(); !st) return st;
  }
  // Trims this hash only, after the upserts so that the new rows take part. Rows written by one
  // call share the same time, so rowid breaks their ties.
  auto keep = conn.prepare_bound(
      "DELETE FROM peer_cache WHERE hash = ?1 AND addr NOT IN "
      "(SELECT addr FROM peer_cache WHERE hash = ?1 ORDER BY seen_at DESC, rowid DESC LIMIT ?2)",
      *key, static_cast<std::int64_t>(kPeersPerHash));
  if (!keep) return err(std::move(keep).error());
  if (auto st = keep->run(); !st) return st;
  // Has no hash condition, so saving one torrent also clears the stale peers of others. With now
  // at 1000000 the cutoff is 913600, and a row of exactly that time stays.
  auto expire = conn.prepare_bound("DELETE FROM peer_cache WHERE seen_at < ?1",
                                   saturating_sub(now, kPeerMaxAgeSecs));
  if (!expire) return err(std::move(expire).error());
  return expire->run();
}

Result<std::vector<PeerEndpoint>> recent_peers(const Db& db, std::string_view hash,
                                               std::int64_t max_age_secs, std::uint64_t limit) {
  std::vector<PeerEndpoint> out;
  auto key = db::row_hash(hash);
  if (!key) return out;
  // A negative age counts as 0; otherwise the cutoff would lie in the future.
  std::int64_t age = std::max<std::int64_t>(max_age_secs, 0);
  auto now = static_cast<std::int64_t>(now_secs());
  std::int64_t cutoff = saturating_sub(now, age);
  // SQLite takes a negative LIMIT as no limit, so a value above the int64 maximum becomes 64 here
  // instead of going through the cast.
  std::int64_t rows = limit == 0 ? 1
                      : limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? static_cast<std::int64_t>(kPeersPerHash)
                          : static_cast<std::int64_t>(limit);
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stmt = lock->conn().prepare_bound(
      "SELECT addr FROM peer_cache WHERE hash = ?1 AND seen_at >= ?2 "
      "ORDER BY seen_at DESC, rowid DESC LIMIT ?3",
      *key, cutoff, rows);
  if (!stmt) return err(std::move(stmt).error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) return out;
    auto addr = stmt->text(0);
    if (!addr) return err(std::move(addr).error());
    // A skipped row has already used up part of the LIMIT, so the result can be shorter than asked
    // even when more rows exist.
    if (auto peer = peer_from_addr_text(*addr)) out.push_back(std::move(*peer));
  }
}

}  // namespace corvanta
