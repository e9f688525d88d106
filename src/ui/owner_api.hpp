#pragma once
// The service's own handlers: "/echo", the engine health "/health", the owner
// status "/api/status" and the owner configuration "/api/config".
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/server_config.hpp"
#include "db/db.hpp"
#include "ffi/engine_handle.hpp"
#include "mux/http_message.hpp"

namespace corvanta::mux {
class DynamicCertResolver;
}

namespace corvanta::ui {

// What the owner handlers read and change. Function members may be empty.
struct OwnerApiContext {
  ServerConfig config;  // the working configuration
  Db db;
  SharedEngine engine;  // null: the health is "not ok", the engine list empty
  std::string viewer_secret;
  std::shared_ptr<mux::DynamicCertResolver> certificates;
  std::uint16_t listen_port = 0;
  // The public URL list currently published.
  std::function<std::vector<std::string>()> public_urls;
  // Forgets the detected indexer flavours.
  std::function<void()> clear_flavour_cache;
  // Sends the engine limits of new settings to the running engine; its
  // failure is ignored.
  std::function<boost::asio::awaitable<void>(const CorvantaSettings&)> push_engine_limits;
};

using SharedOwnerApi = std::shared_ptr<const OwnerApiContext>;

// The status and JSON body {"error": message}, Content-Type application/json.
mux::Response owner_api_error(unsigned status, std::string_view message);

mux::Handler echo_handler();
mux::Handler health_handler(SharedOwnerApi ctx);
mux::Handler owner_status_handler(SharedOwnerApi ctx);
mux::Handler owner_config_handler(SharedOwnerApi ctx);

// The URLs of the owner status: the public URLs, with an https custom URL in
// front in custom mode.
std::vector<std::string> owner_status_urls(const ServerConfig& config,
                                           const CorvantaSettings& settings,
                                           std::vector<std::string> public_urls);

}  // namespace corvanta::ui
