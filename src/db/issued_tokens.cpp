/*
 * Holds issued tokens in a map until they are collected, and overwrites their bytes when an entry
 * is dropped in place. Erasing, expiring and destroying go through wipe, while take moves the
 * entry out and leaves its strings to the caller. drop_orphaned_entries brings the map in line
 * with the v1_device_codes table.
 */
#include "db/issued_tokens.hpp"

#include <openssl/crypto.h>

#include "db/statement_args.hpp"

namespace corvanta::db {

namespace {

void wipe(std::string& s) {
  // A compiler may drop a plain memset on memory about to be released, but not OPENSSL_cleanse. It
  // must run before clear, which sets the size to zero.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void wipe(HandoverEntry& e) {
  wipe(e.device_token);
  wipe(e.sync_token);
}

}  // namespace

IssuedTokenHandover::~IssuedTokenHandover() {
  for (auto& [key, entry] : entries_) wipe(entry);
}

void IssuedTokenHandover::put(const std::string& code_hash, HandoverEntry entry) {
  // emplace leaves an existing key as it is, so the old entry has to go first.
  erase(code_hash);
  entries_.emplace(code_hash, std::move(entry));
}

// The pointer leads into the map and is valid only until that entry is erased, taken or replaced.
const HandoverEntry* IssuedTokenHandover::find(const std::string& code_hash) const {
  auto it = entries_.find(code_hash);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<HandoverEntry> IssuedTokenHandover::take(const std::string& code_hash) {
  auto it = entries_.find(code_hash);
  if (it == entries_.end()) return std::nullopt;
  HandoverEntry out = std::move(it->second);
  entries_.erase(it);
  return out;
}

void IssuedTokenHandover::erase(const std::string& code_hash) {
  auto it = entries_.find(code_hash);
  if (it == entries_.end()) return;
  wipe(it->second);
  entries_.erase(it);
}

void IssuedTokenHandover::erase_expired(std::int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires_at <= now) {
      wipe(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> IssuedTokenHandover::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(key);
  return out;
}

Status<> drop_orphaned_entries(Connection& conn, IssuedTokenHandover& table, std::int64_t now) {
  table.erase_expired(now);
  // keys() returns a copy, so erasing inside the loop cannot disturb the iteration. A failed query
  // ends it early and keeps the entries not yet checked.
  for (const auto& key : table.keys()) {
    auto stmt = prepare_args(conn, "SELECT 1 FROM v1_device_codes WHERE device_code = ?1", key);
    if (!stmt) return err(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return err(std::move(row).error());
    if (!*row) table.erase(key);
  }
  return ok_unit();
}

}  // namespace corvanta::db
