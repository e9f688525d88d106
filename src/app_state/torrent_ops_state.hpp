#pragma once
// What the torrent operations reach, held by the handler state. Background
// tasks keep only weak references to it, so they never keep the engine or
// the handler state alive.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/prewarm.hpp"
#include "net_guard/http_client.hpp"
#include "net_guard/url.hpp"

namespace corvanta {

struct TorrentContext;

// The origins whose private addresses a .torrent URL may reach, given the URL.
using TrustedOrigins = std::function<std::vector<net_guard::UrlOrigin>(std::string_view url)>;
// The URL a .torrent URL is fetched as: a search source's key put back where
// a link handed to a non-owner had it blanked.
using SourceKeyFill = std::function<std::string(std::string_view url)>;

struct TorrentOps {
  std::shared_ptr<TorrentContext> torrents;
  SharedPrewarm prewarm;
  std::optional<net_guard::NetGuard> guard;  // none: .torrent URLs fail as blocked
  TrustedOrigins trusted_origins;            // none: no private target is allowed
  SourceKeyFill source_keys;                 // none: fetched as given
  boost::asio::any_io_executor runtime;      // runs the background tasks
};
using SharedOps = std::shared_ptr<const TorrentOps>;

}  // namespace corvanta
