#pragma once
// The engine's start configuration from the working configuration and the
// stored settings. dht, utp and utp_fallback are left out so the engine's
// own defaults (and ENGINE_* variables) apply; stored torrents are re-added
// by the service, so the engine restores none of its records itself.
#include <filesystem>
#include <optional>
#include <string>

#include "config/server_config.hpp"
#include "db/settings.hpp"
#include "ffi/engine_documents.hpp"

namespace corvanta::server {

// What the configuration builder takes from the machine.
struct EngineStartFacts {
  bool upnp = false;                                  // upnp_wanted(host)
  std::optional<std::filesystem::path> trackers_file;  // prepare_trackers_file(...)
  std::string peer_listen;                            // peer_listen_address(host)
};

EngineConfig build_engine_config(const ServerConfig& working, const CorvantaSettings& settings,
                                 const EngineStartFacts& facts);

// The facts of this machine: upnp_wanted, prepare_trackers_file with the
// settings' RetrackersMode (writes "trackers.txt"), peer_listen_address.
EngineStartFacts engine_start_facts(const ServerConfig& working, const CorvantaSettings& settings);

// The working configuration: the effective network settings applied over
// the environment's (a stored listenPort other than 0 replaces PORT).
ServerConfig working_config(const ServerConfig& config, const CorvantaSettings& settings);

}  // namespace corvanta::server
