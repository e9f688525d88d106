/*
 * Keeps the settings record as one JSON text in a single table row and replaces a plain password
 * with its verifier. Every read of the row goes through load_raw, which converts in memory; only
 * load_and_upgrade_main_settings writes that conversion back by itself. save_settings holds the
 * database lock from its read to the publish, so no other holder of that lock can change the row
 * in between.
 */
#include "db/settings_store.hpp"

#include <cstdio>

#include "db/owner_password.hpp"
#include "lib/white_space.hpp"

namespace corvanta {

namespace {

constexpr const char* kSelectMain = "SELECT value_json FROM settings WHERE key = 'main'";
constexpr const char* kUpsertMain =
    "INSERT INTO settings (key, value_json) VALUES ('main', ?1)\n"
    "             ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json";

// The password is used trimmed; blank means none.
Result<std::string> verifier_for(std::string_view password) {
  std::string p(trim_ascii(password));
  if (p.empty()) return std::string();
  return make_password_verifier(p);
}

// upgraded means authPassword no longer matches the row, so a caller that wants the verifier kept
// has to store the record.
struct Loaded {
  CorvantaSettings settings;
  bool upgraded = false;
};

Result<Loaded> load_raw(db::Connection& conn) {
  auto stmt = conn.prepare(kSelectMain);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return Loaded{settings_defaults(), false};
  auto text = stmt->text(0);
  if (!text) return err(std::move(text).error());
  auto settings = settings_from_text(*text);
  if (!settings) return err("corrupt settings JSON: " + settings.error());
  Loaded out{std::move(*settings), false};
  // A stored verifier must pass through untouched; running it through verifier_for again would
  // make the verifier itself the password.
  if (!out.settings.authPassword.empty() && !is_password_verifier(out.settings.authPassword)) {
    auto v = verifier_for(out.settings.authPassword);
    if (!v) return err(std::move(v).error());
    out.settings.authPassword = std::move(*v);
    out.upgraded = true;
  }
  return out;
}

Status<> store(db::Connection& conn, const std::string& text) {
  auto stmt = conn.prepare(kUpsertMain);
  if (!stmt) return err(std::move(stmt).error());
  if (auto st = stmt->bind(1, text); !st) return st;
  return stmt->run();
}

}  // namespace

Result<CorvantaSettings> load_main_settings(db::Connection& conn) {
  auto loaded = load_raw(conn);
  if (!loaded) return err(std::move(loaded).error());
  return std::move(loaded->settings);
}

Result<CorvantaSettings> db::load_and_upgrade_main_settings(db::Connection& conn) {
  auto loaded = load_raw(conn);
  if (!loaded) return err(std::move(loaded).error());
  for (const UnreadableSearchSource& u : loaded->settings.unreadableSources)
    std::fprintf(stderr, "[corvanta] stored search source %zu is unreadable, kept as stored: %s\n", u.position + 1,
                 u.fault.c_str());
  if (loaded->upgraded) {
    if (auto st = store(conn, settings_to_text(loaded->settings)); !st) return err(std::move(st).error());
  }
  return std::move(loaded->settings);
}

Result<CorvantaSettings> load_settings(const Db& db) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  return load_main_settings(lock->conn());
}

Result<CorvantaSettings> save_settings(const Db& db, const nlohmann::json& patch) {
  auto lock = db.db_lock();
  if (!lock) return err(std::move(lock).error());
  auto stored = load_main_settings(lock->conn());
  if (!stored) return err(std::move(stored).error());

  nlohmann::json merged;
  try {
    // Going through text turns the ordered record into plain json for the merge. That sorts object
    // members, which is why keep_stored_forms has to run afterwards.
    merged = nlohmann::json::parse(settings_to_json(*stored).dump());
  } catch (const nlohmann::json::exception& e) {
    return err("serialize settings: " + std::string(e.what()));
  }
  // Replacement is by whole top-level key: a patch with customSources replaces the entire list. A
  // null does not remove a key; {"CacheSize": null} fails the strict read below.
  if (patch.is_object())
    for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();

  auto next = settings_from_json(merged);
  if (!next) return err("invalid settings patch: " + next.error());
  keep_stored_forms(*next, *stored);
  // A password given in the patch is new unless it is the stored verifier.
  if (next->authPassword != stored->authPassword) {
    auto v = verifier_for(next->authPassword);
    if (!v) return err(std::move(v).error());
    next->authPassword = std::move(*v);
  }

  std::string text;
  try {
    text = settings_to_text(*next);
  } catch (const nlohmann::json::exception& e) {
    return err("serialize settings: " + std::string(e.what()));
  }
  if (auto st = store(lock->conn(), text); !st) return err(std::move(st).error());
  // Published only after the row is written, so a failed write leaves the snapshot as it was.
  db.publish_settings(*next);
  return std::move(*next);
}

}  // namespace corvanta
