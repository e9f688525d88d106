#pragma once
// The settings row 'main': load, and save by merging a JSON object patch.
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/settings.hpp"

namespace corvanta {

// Reads the row on an already locked connection; the defaults when there is
// no row. A plain password found in an old row comes back as its verifier.
Result<CorvantaSettings> load_main_settings(db::Connection& conn);

// Locks, then load_main_settings.
Result<CorvantaSettings> load_settings(const Db& db);

// Merges the patch's top-level keys over the stored record, validates the
// result, stores it and publishes it as the snapshot. A non-object patch
// rewrites the stored record unchanged. An authPassword in the patch that
// differs from the stored verifier is a new password and is stored as its
// verifier (a blank one clears it).
Result<CorvantaSettings> save_settings(const Db& db, const nlohmann::json& patch);

}  // namespace corvanta

namespace corvanta::db {
// Used by open_db: load_main_settings, and when an old row held a plain
// password, the row is rewritten with its verifier at once.
Result<CorvantaSettings> load_and_upgrade_main_settings(Connection& conn);
}  // namespace corvanta::db
