/*
 * Serves the legacy settings action: "def" and "set" change the settings, and any other action
 * reports the current ones. Both changes go through apply_settings_patch, which saves first and
 * then brings the dependents into line: the cache hook, the trackers file and the engine limits,
 * in that order. A failed save ends the change before any of these is touched. The later steps and
 * the answer use the settings that the save returned, not the patch.
 */
#include "legacy_api/settings_action.hpp"

#include <exception>

#include "async/blocking.hpp"
#include "db/blocking.hpp"
#include "db/settings_store.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/engine_limits.hpp"
#include "legacy_api/legacy_json.hpp"
#include "lib/json_reader.hpp"
#include "data_files/trackers_file.hpp"

namespace corvanta::legacy_api {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
namespace ht = http_torrents;

// Named jobs rather than lambdas: g++ 12 mishandles capturing lambda
// temporaries inside co_await expressions.
struct SaveJob {
  json patch;
  Result<CorvantaSettings> operator()(Db& db) const { return save_settings(db, patch); }
};

struct TrackersJob {
  std::filesystem::path data_dir;
  std::int64_t mode = 1;
  // Best effort: the saved settings stand whatever happens to the file.
  void operator()() const {
    try {
      (void)prepare_trackers_file(data_dir, mode);
    } catch (const std::exception&) {
    }
  }
};

}  // namespace

// Resets only the fields assigned here; a setting not named in the patch is not part of the reset.
// RetrackersMode is among them, so applying this patch also runs the trackers job.
ht::MarrowgateSettingsPatch default_settings() {
  const CorvantaSettings d = settings_defaults();
  ht::MarrowgateSettingsPatch p;
  p.FriendlyName = d.FriendlyName;
  p.CacheSize = d.CacheSize;
  p.ReaderReadAhead = d.ReaderReadAhead;
  p.DownloadRateLimit = d.DownloadRateLimit;
  p.UploadRateLimit = d.UploadRateLimit;
  p.RetrackersMode = d.RetrackersMode;
  // Fixed here, unlike its neighbours, which come from settings_defaults().
  p.EnableRutorSearch = false;
  p.ConnectionsLimit = d.ConnectionsLimit;
  p.TorrentDisconnectTimeout = d.TorrentDisconnectTimeout;
  return p;
}

awaitable<Result<CorvantaSettings, ApiError>> apply_settings_patch(SharedAppState app,
                                                                   ht::MarrowgateSettingsPatch patch,
                                                                   bool notify, SettingsHooks hooks) {
  json patch_json;
  try {
    // Going through text yields the plain json type that SaveJob holds. dump throws on strings
    // that are not valid UTF-8, which ends in a 500 before anything is saved.
    patch_json = json::parse(ht::settings_patch_to_json(patch).dump());
  } catch (const json::exception& e) {
    co_return err(api_error(500, e.what()));
  }
  SaveJob save{std::move(patch_json)};
  auto saved = co_await run_blocking(app->db, std::move(save));
  if (!saved) co_return err(api_error(500, saved.error()));

  // "def" passes `notify` as true and "set" as false, so only a reset calls the hook. An empty
  // hook is skipped.
  if (notify && hooks.clear_flavour_cache) hooks.clear_flavour_cache();
  // The file is prepared again only when the patch names the mode, and with the mode as saved.
  if (patch.RetrackersMode) {
    TrackersJob trackers{app->config.data_dir, saved->RetrackersMode};
    co_await async::run_blocking(app->db.blocking_executor(), std::move(trackers));
  }
  // Without an engine the change is complete once saved. Otherwise the limits come from the
  // configuration together with the full saved settings.
  if (app->engine) {
    const EngineLimitsPatch limits = ht::engine_limits_patch(app->config, *saved);
    auto sent = co_await update_engine_config(app->engine, serialize_limits_patch(limits));
    (void)sent;  // the engine keeps its old limits; the settings stand
  }
  co_return std::move(*saved);
}

awaitable<mux::Response> settings_handler(SharedAppState app, SettingsHooks hooks, bool owner,
                                          std::string text) {
  auto parsed = parse_json_body(text);
  if (!parsed) co_return api_error_answer(parsed.error());
  json body = std::move(*parsed);
  if (!body.is_object()) co_return api_error_answer(api_bad_request("Expected JSON object"));

  // A missing action, or one that is not a string, reads as "get": {"action": 5} just reports the
  // settings.
  const std::string action = json_text_at(body, "action").value_or("get");
  // Empty means no change was tried; otherwise it holds the new settings or the error that stopped
  // them.
  std::optional<Result<CorvantaSettings, ApiError>> changed;
  if (action == "def" || action == "set") {
    // Checked before the patch is read, so a caller who is not the owner gets 403 whether or not
    // the patch is valid. Reading needs no owner.
    if (!owner) co_return api_error_answer(api_error(403, "Owner verification required"));
    if (action == "def") {
      changed.emplace(co_await apply_settings_patch(app, default_settings(), true, std::move(hooks)));
    } else {
      // The patch reader refuses a key given twice; the lax parse above
      // kept only its last value, so the text is read again strictly.
      auto strict = read_strict_json(text);
      if (!strict)
        co_return api_error_answer(api_bad_request("Invalid settings patch: " + strict.error().message));
      auto sets = strict->find("sets");
      // The patch is the value of "sets" when that key exists, else the whole object:
      // {"action":"set","sets":{"CacheSize":1}} passes on only the inner object.
      json source = sets != strict->end() ? std::move(*sets) : std::move(*strict);
      auto patch = ht::settings_patch_from_json(std::move(source));
      if (!patch)
        co_return api_error_answer(api_bad_request("Invalid settings patch: " + patch.error()));
      changed.emplace(co_await apply_settings_patch(app, std::move(*patch), false, std::move(hooks)));
    }
  }
  if (!changed) co_return json_answer(ht::to_json(ht::settings_view(*app->db.current_settings())));
  // The test above asked whether a change was tried; this one asks whether it succeeded.
  if (!*changed) co_return api_error_answer(changed->error());
  co_return json_answer(ht::to_json(ht::settings_view(changed->value())));
}

}  // namespace corvanta::legacy_api
