#include "db/issued_tokens.hpp"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>

#include "db/statement_args.hpp"

namespace corvanta::db {

namespace {

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void wipe(HandoverEntry& e) {
  wipe(e.device_token);
  wipe(e.sync_token);
}

// The table lives as long as its SQLite connection: it is attached as the
// user data of a no-op SQL function, whose destructor SQLite runs when the
// connection closes. The registry finds it by connection; it is touched only
// to attach, look up and detach, the table itself only under the Db lock.
struct Attached {
  sqlite3* conn;
  IssuedTokenHandover table;
};

// Both leaked on purpose: a connection may close during static destruction.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::unordered_map<sqlite3*, Attached*>& registry() {
  static auto* map = new std::unordered_map<sqlite3*, Attached*>();
  return *map;
}

constexpr const char* kHookName = "corvanta_issued_token_handover";

void hook_noop(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

void hook_destroy(void* p) {
  auto* attached = static_cast<Attached*>(p);
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(attached->conn);
    if (it != registry().end() && it->second == attached) registry().erase(it);
  }
  delete attached;
}

}  // namespace

IssuedTokenHandover::~IssuedTokenHandover() {
  for (auto& [key, entry] : entries_) wipe(entry);
}

void IssuedTokenHandover::put(const std::string& code_hash, HandoverEntry entry) {
  erase(code_hash);
  entries_.emplace(code_hash, std::move(entry));
}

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

Result<IssuedTokenHandover*> issued_token_handover(Connection& conn) {
  sqlite3* raw = conn.raw();
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(raw);
    if (it != registry().end()) return &it->second->table;
  }
  auto attached = std::make_unique<Attached>();
  attached->conn = raw;
  // On failure SQLite runs the destructor itself.
  Attached* p = attached.release();
  int rc = sqlite3_create_function_v2(raw, kHookName, 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, p, hook_noop,
                                      nullptr, nullptr, hook_destroy);
  if (rc != SQLITE_OK) return err(conn.last_error());
  std::lock_guard lock(registry_mutex());
  registry()[raw] = p;
  return &p->table;
}

Status<> drop_orphaned_entries(Connection& conn, IssuedTokenHandover& table, std::int64_t now) {
  table.erase_expired(now);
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
