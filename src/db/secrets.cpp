/*
 * Hands out two persistent keys from the kv table, making each from 32 random bytes when no usable
 * value is stored. The viewer key is read, written and read again under one database lock, while
 * the stream key goes through separate kv_get and kv_set calls. A random source or database
 * failure comes back as an error, and no key is handed out.
 */
#include "db/secrets.hpp"

#include <optional>

#include "db/kv.hpp"
#include "lib/hex.hpp"
#include "lib/white_space.hpp"
#include "platform/platform.hpp"

namespace corvanta {

namespace {

constexpr const char* kViewerKey = "viewer_secret";
constexpr const char* kStreamKey = "v1_stream_secret";

std::string to_hex(const StreamSecret& bytes) { return hex_lower(bytes); }

// Two digits make a byte, high half first: "1f" gives 1 * 16 + 15 = 31.
std::optional<StreamSecret> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  StreamSecret out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

Result<std::string> load_or_create_viewer_secret(const Db& db) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto& conn = lock->conn();
  auto stored = db::kv_get_locked(conn, kViewerKey);
  if (!stored) return err(std::move(stored).error());
  if (*stored && !trim_white_space(**stored).empty()) return std::move(**stored);

  StreamSecret bytes{};
  if (!platform::os_random(bytes)) return err(std::string("system RNG failed generating viewer_secret"));
  std::string fresh = to_hex(bytes);
  // Only a missing row, or the blank value just read, is ever replaced.
  auto stmt = *stored
                  ? conn.prepare_bound("UPDATE kv SET value = ?1 WHERE key = ?2 AND value = ?3", fresh,
                                       kViewerKey, **stored)
                  : conn.prepare_bound("INSERT OR IGNORE INTO kv (key, value) VALUES (?2, ?1)", fresh,
                                       kViewerKey);
  if (!stmt) return err(std::move(stmt).error());
  if (auto st = stmt->run(); !st) return err(std::move(st).error());

  // Both statements above succeed even when they change no row, so the caller gets what the table
  // now holds rather than the value just generated.
  auto again = db::kv_get_locked(conn, kViewerKey);
  if (!again) return err(std::move(again).error());
  if (!*again) return err(std::string("viewer_secret missing after write"));
  return std::move(**again);
}

Result<StreamSecret> load_or_create_v1_stream_secret(const Db& db) {
  auto stored = kv_get(db, kStreamKey);
  if (!stored) return err(std::move(stored).error());
  if (*stored) {
    // Text that does not decode falls through and is replaced like a missing row; white space
    // around good hex is tolerated.
    if (auto bytes = from_hex(trim_white_space(**stored))) return *bytes;
  }
  StreamSecret bytes{};
  if (!platform::os_random(bytes)) return err(std::string("system RNG failed generating v1_stream_secret"));
  if (auto st = kv_set(db, kStreamKey, to_hex(bytes)); !st) return err(std::move(st).error());
  return bytes;
}

}  // namespace corvanta
