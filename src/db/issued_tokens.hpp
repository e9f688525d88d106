#pragma once
// IssuedTokenHandover: the tokens issued by an approved device-code login,
// kept in process memory only until the app collects them. Keyed by the
// stored form of the device code. Held by the database state beside the
// connection and only touched under the Db lock (DbLock::handover).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace corvanta::db {

struct HandoverEntry {
  std::string device_token;
  std::string sync_token;
  std::int64_t expires_at = 0;  // of the code row
};

class IssuedTokenHandover {
 public:
  IssuedTokenHandover() = default;
  IssuedTokenHandover(const IssuedTokenHandover&) = delete;
  IssuedTokenHandover& operator=(const IssuedTokenHandover&) = delete;
  ~IssuedTokenHandover();

  void put(const std::string& code_hash, HandoverEntry entry);
  const HandoverEntry* find(const std::string& code_hash) const;
  std::optional<HandoverEntry> take(const std::string& code_hash);
  void erase(const std::string& code_hash);
  // Entries of codes expired by now.
  void erase_expired(std::int64_t now);
  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, HandoverEntry> entries_;
};

// Drops the entries whose code rows are gone (any purge) or expired by now.
Status<> drop_orphaned_entries(Connection& conn, IssuedTokenHandover& table, std::int64_t now);

}  // namespace corvanta::db
