#pragma once
// POST "/settings": the legacy view of the owner's settings (get), and the
// owner's changes to the nine keys the legacy API knows (set, and def for
// their defaults). Every change is saved first, then the trackers file and
// the running engine's limits follow it.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "app_state/app_state.hpp"
#include "db/settings.hpp"
#include "http_torrents/settings_records.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"
#include "mux/http_message.hpp"

namespace corvanta::legacy_api {

// What a settings change reaches beyond AppState; members may be empty.
struct SettingsHooks {
  // Forgets what was derived from the settings (the indexer flavours).
  std::function<void()> clear_flavour_cache;
};

// The action def: the nine legacy keys at their defaults, except
// EnableRutorSearch, which def turns off.
http_torrents::MarrowgateSettingsPatch default_settings();

// Saves the patch (only its given keys change), then: with `notify`, the
// flavour-cache hook; when RetrackersMode is given, the trackers file on the
// blocking pool; and the engine limits of the new record. Failures after the
// save are not reported. A failed save changes nothing else: 500 with its
// message.
boost::asio::awaitable<Result<CorvantaSettings, ApiError>> apply_settings_patch(
    SharedAppState app, http_torrents::MarrowgateSettingsPatch patch, bool notify,
    SettingsHooks hooks);

boost::asio::awaitable<mux::Response> settings_handler(SharedAppState app, SettingsHooks hooks,
                                                       bool owner, std::string body);

}  // namespace corvanta::legacy_api
