/*
 * Gathers what the engine needs at start from three sources: the working configuration, the stored
 * settings and facts about the machine. working_config comes first, because the facts and the
 * engine configuration are both derived from its result. Collecting the facts touches files and
 * sockets; building the configuration from them only computes.
 */
#include "server/engine_start_config.hpp"

#include <algorithm>
#include <limits>

#include "http_torrents/engine_limits.hpp"
#include "lib/white_space.hpp"
#include "netcfg/network_settings.hpp"
#include "server/bind_address.hpp"
#include "data_files/trackers_file.hpp"

namespace corvanta::server {

namespace {
std::int64_t signed_of(std::uint64_t v) {
  // Values above the signed maximum are capped there; a bare cast would turn the largest unsigned
  // value into -1.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}
}  // namespace

EngineConfig build_engine_config(const ServerConfig& working, const CorvantaSettings& settings,
                                 const EngineStartFacts& facts) {
  // The limits are computed from the whole memory budget, not from the payload share set below.
  auto limits = http_torrents::engine_limits_at_start(working.mem_total_mb, settings);
  EngineConfig c;
  c.data = utf8_lossy(working.data_dir.string());
  if (facts.trackers_file) c.trackers_file = utf8_lossy(facts.trackers_file->string());
  // The engine's total is the payload's share; the rest of the budget is for
  // what the process holds beside it.
  c.mem_total_mb = http_torrents::engine_payload_total_mb(working.mem_total_mb);
  c.mem_per_torrent_mb = limits.mem_per_torrent_mb;
  c.readahead_mb = limits.readahead_mb;
  c.peer_listen = facts.peer_listen;
  c.peer_port = working.peer_port;
  c.upload_kbit = signed_of(limits.upload_kbit);
  c.download_kbit = signed_of(limits.download_kbit);
  c.connections = signed_of(limits.connections);
  c.conns_per_torrent = signed_of(limits.conns_per_torrent);
  c.dials_per_sec = signed_of(working.dials_per_sec);
  c.tick_ms = signed_of(working.tick_ms);
  c.deadline_mb = working.deadline_mb;
  c.idle_min = signed_of(limits.idle_min);
  // One decision drives both mapping protocols, so they are on or off together.
  c.enable_upnp = facts.upnp;
  c.enable_natpmp = facts.upnp;
  c.soft_keep_head = true;
  c.restore_records = false;
  return c;
}

// Writes the trackers file and may open a test socket, so it belongs on a thread that may block.
EngineStartFacts engine_start_facts(const ServerConfig& working, const CorvantaSettings& settings) {
  EngineStartFacts f;
  f.upnp = upnp_wanted(working.host);
  f.trackers_file = prepare_trackers_file(working.data_dir, settings.RetrackersMode);
  f.peer_listen = peer_listen_address(working.host);
  return f;
}

ServerConfig working_config(const ServerConfig& config, const CorvantaSettings& settings) {
  return netcfg::apply_network_settings(config, netcfg::effective_network_settings(config, settings));
}

}  // namespace corvanta::server
