#pragma once
// Schema batch, additive column migration and schema version of the database.
#include "db/sqlite.hpp"
#include "lib/result.hpp"

namespace corvanta::db {

inline constexpr std::int64_t kSchemaVersion = 1;

// Pragmas, every table and index (created when missing), the added columns
// and user_version. Safe to run on every open.
Status<> apply_schema(Connection& conn);

}  // namespace corvanta::db
