#pragma once
// How the server is reached from outside, merged from the environment
// (ServerConfig) and the owner's stored settings: the network mode, the
// coordinator, the direct domain, the certificate files and the listen port.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/server_config.hpp"
#include "db/settings.hpp"

namespace corvanta::netcfg {

struct EffectiveNetworkSettings {
  std::string mode;        // "coordinator", "custom" or "ip"
  std::string custom_url;  // trimmed, without trailing "/"; may be empty
  std::string https_via;   // "proxy" or "certs"
  std::optional<std::string> coordinator_url;  // only in mode "coordinator"
  std::string direct_domain;
  std::optional<std::filesystem::path> tls_cert;  // only in "custom" with "certs"
  std::optional<std::filesystem::path> tls_key;
  std::uint16_t listen_port = 0;  // 0: the configuration's port stays
  bool operator==(const EffectiveNetworkSettings&) const = default;
};

struct NetworkStatusDto {
  std::string mode;
  std::string coordinatorUrl;
  std::string directDomain;
  std::string customUrl;
  std::string httpsVia;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::uint16_t runningPort = 0;
  std::uint16_t configuredPort = 0;
  bool restartRequired = false;
  bool operator==(const NetworkStatusDto&) const = default;
};

// Never fails; every settings text is trimmed first.
EffectiveNetworkSettings effective_network_settings(const ServerConfig& config,
                                                    const CorvantaSettings& settings);

// The working configuration the server runs with: coordinator, direct domain
// and certificate files from `effective`, and its listen port when not 0.
ServerConfig apply_network_settings(ServerConfig config, const EffectiveNetworkSettings& effective);

// `config` is the working configuration of the running server.
NetworkStatusDto network_status(const ServerConfig& config, const CorvantaSettings& settings,
                                std::uint16_t running_port);

// Members in declared order.
nlohmann::ordered_json to_json(const NetworkStatusDto& status);

}  // namespace corvanta::netcfg
