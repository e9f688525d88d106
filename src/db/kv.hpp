#pragma once
// The kv table: short text values by key.
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace corvanta {

Result<std::optional<std::string>> kv_get(const Db& db, std::string_view key);
Status<> kv_set(const Db& db, std::string_view key, std::string_view value);

namespace db {
// The same on an already locked connection.
Result<std::optional<std::string>> kv_get_locked(Connection& conn, std::string_view key);
Status<> kv_set_locked(Connection& conn, std::string_view key, std::string_view value);
}  // namespace db

}  // namespace corvanta
