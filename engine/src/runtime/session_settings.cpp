/*
 * Translates the engine's configuration into libtorrent settings, once in full at start and in
 * small packs for live changes. session_setting_rows builds a table from the config and
 * environment; the same rows are then logged and converted into a pack, so a setting is added in
 * one place. session_limits_pack bypasses the table and carries only the limits a patch names.
 * Both paths express "no upload" as zero unchoke slots, because libtorrent reads a rate of 0 as
 * unlimited. No state is kept between calls.
 */
#include "runtime/session_settings.hpp"

#include <algorithm>
#include <limits>

#include "config/env.hpp"
#include "log.hpp"
#include "util/text.hpp"

namespace cv::engine {
namespace {

using sp = lt::settings_pack;

// libtorrent's own default number of unchoke slots.
constexpr std::int64_t kDefaultUnchokeSlots = 8;

bool is_listen_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Splits at commas, trims each entry and adds the port where none is given. With port 6881, "eth0,
// eth1:7000" becomes "eth0:6881,eth1:7000".
std::string listen_interfaces(const std::string& peer_listen, std::int32_t port) {
  std::string out;
  for (const auto& raw : split_on(peer_listen, ',')) {
    std::string piece(trim_with(raw, is_listen_space));
    // Doubled or trailing commas leave empty entries, which are skipped.
    if (piece.empty()) continue;
    // The search for a port colon starts at the last closing bracket, so colons inside an IPv6
    // address do not count: "[::]" gets the port, "[::]:7000" stays as it is. An IPv6 address
    // therefore has to be written in brackets, or its own colons pass for a port.
    const std::size_t bracket = piece.rfind(']');
    const std::size_t colon = piece.find(':', bracket == std::string::npos ? 0 : bracket);
    if (colon == std::string::npos) {
      piece.push_back(':');
      piece.append(std::to_string(port));
    }
    if (!out.empty()) out += ',';
    out += piece;
  }
  // Reached when the list is empty or holds only blanks and commas; the engine then listens on
  // every IPv4 interface.
  if (out.empty()) {
    out = "0.0.0.0:";
    out.append(std::to_string(port));
  }
  return out;
}

// One kbit is 1000 bits or 125 bytes, so 8000 kbit/s gives 1,000,000 bytes per second. Zero and
// negative input give 0, which means unlimited to libtorrent, so a caller that wants no traffic
// must arrange that by other means. From 17,179,870 kbit/s upwards the product exceeds 32 bits
// signed and is held at 2,147,483,647.
std::int32_t rate_of_kbit(std::int64_t kbit) {
  if (kbit <= 0) return 0;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(kbit * 125, std::numeric_limits<std::int32_t>::max()));
}

std::vector<SettingRow> session_setting_rows(const Config& c) {
  // Decides the unchoke slots below: the rate row alone would read 0 as unlimited upload.
  const bool no_upload = c.upload_kbit <= 0;
  std::int64_t mask = 0x40025B;
  if (engine_env_integer("ENGINE_DEBUG", 0) != 0) mask |= 0x20;
  // Tracing replaces the mask instead of adding to it, so this test has to come after the debug
  // one. Its value contains all bits of the base mask and the debug bit, so nothing is lost when
  // both variables are set.
  if (engine_env_integer("ENGINE_TRACE", 0) != 0) mask = 0x0140C27B;
  // A configured tick of at least 1 ms wins; 0 or less falls back to the environment variable, and
  // to 500 ms without one.
  const std::int64_t tick =
      c.tick_ms >= 1 ? c.tick_ms : engine_env_integer("ENGINE_TICK_MS", 500);
  // The type of each value selects the setter in settings_pack_of, so it must match the kind of
  // its libtorrent key; the explicit std::int64_t keeps numbers apart from bools. Some rows work
  // in pairs: utp_fallback alone turns on outgoing uTP but not incoming, and zero upload leaves
  // the rate at 0 while the slots drop to 0. With the default min_reconnect_time of 10, a peer
  // that failed twice waits (2+1) times 10, or 30 s.
  return {
      {"listen_interfaces", sp::listen_interfaces, listen_interfaces(c.peer_listen, c.peer_port),
       "configured listen addresses, IPv4 only by default"},
      {"enable_outgoing_utp", sp::enable_outgoing_utp, c.utp || c.utp_fallback,
       "uTP dials only as a fallback for seeds behind NAT that answer over UDP alone"},
      // libtorrent dials uTP first wherever outgoing uTP is on and falls back
      // to TCP only when the uTP dial times out: 3 s by default, which every
      // TCP-only peer cost each fresh start.
      {"utp_connect_timeout", sp::utp_connect_timeout, std::int64_t{1000},
       "a peer silent over uTP for 1 s is dialled over TCP"},
      {"enable_incoming_utp", sp::enable_incoming_utp, c.utp,
       "uTP is slow for streaming on a LAN swarm; a peer dialling in falls back to TCP"},
      {"enable_dht", sp::enable_dht, c.dht, "distributed hash table for trackerless swarms"},
      {"enable_lsd", sp::enable_lsd, false, "no local service discovery on a server"},
      {"enable_upnp", sp::enable_upnp, c.enable_upnp, "port mapping is opt-in on a server"},
      {"enable_natpmp", sp::enable_natpmp, c.enable_natpmp, "port mapping is opt-in on a server"},
      {"connections_limit", sp::connections_limit, std::int64_t{c.connections},
       "session-wide; the per-torrent limit goes with each add"},
      {"connection_speed", sp::connection_speed, std::int64_t{c.dials_per_sec},
       "dials started per second"},
      {"peer_connect_timeout", sp::peer_connect_timeout, std::int64_t{7},
       "a dial silent for 7 s will not answer; the slot goes to the next"},
      {"recv_socket_buffer_size", sp::recv_socket_buffer_size, std::int64_t{c.recv_buf_kb},
       "explicit SO_RCVBUF for bursts"},
      {"send_socket_buffer_size", sp::send_socket_buffer_size, std::int64_t{c.send_buf_kb},
       "explicit SO_SNDBUF"},
      {"min_reconnect_time", sp::min_reconnect_time, engine_env_integer("ENGINE_MIN_RECONNECT_S", 10),
       "a closed peer waits (failures+1) times this; 60 s leaves a one-seeder swarm idle"},
      // "No upload" is no unchoke slots, below: a 1 byte/s cap would also
      // throttle the requests this engine sends.
      {"upload_rate_limit", sp::upload_rate_limit, std::int64_t{rate_of_kbit(c.upload_kbit)},
       "payload only; 0 unlimited"},
      {"unchoke_slots_limit", sp::unchoke_slots_limit,
       no_upload ? std::int64_t{0} : kDefaultUnchokeSlots,
       "no upload is no unchoked peer, not a rate cap that stalls our own requests"},
      {"download_rate_limit", sp::download_rate_limit, std::int64_t{rate_of_kbit(c.download_kbit)},
       "0 unlimited"},
      {"rate_limit_ip_overhead", sp::rate_limit_ip_overhead, false,
       "counting TCP/IP overhead throttled our own requests through the upload cap"},
      {"close_redundant_connections", sp::close_redundant_connections, false,
       "priority-0 files make a torrent finished, which would drop its seeds"},
      {"strict_end_game_mode", sp::strict_end_game_mode, false,
       "a block late from one peer is asked of another"},
      {"request_timeout", sp::request_timeout, std::int64_t{5},
       "60 s would hold a piece a reader waits on"},
      {"piece_timeout", sp::piece_timeout, std::int64_t{5}, "as request_timeout"},
      {"whole_pieces_threshold", sp::whole_pieces_threshold, std::int64_t{2},
       "whole pieces only from peers that send one in 2 s"},
      {"active_downloads", sp::active_downloads, std::int64_t{-1}, "no queueing"},
      {"active_seeds", sp::active_seeds, std::int64_t{-1}, "no queueing"},
      {"active_limit", sp::active_limit, std::int64_t{-1}, "no queueing"},
      {"announce_to_all_tiers", sp::announce_to_all_tiers, true, "every tier at once"},
      {"announce_to_all_trackers", sp::announce_to_all_trackers, true, "every tracker at once"},
      {"min_announce_interval", sp::min_announce_interval, std::int64_t{60},
       "wait max(tracker interval, 60 s)"},
      {"tracker_backoff", sp::tracker_backoff, std::int64_t{1000},
       "first retry of a failing tracker near a minute"},
      {"tracker_completion_timeout", sp::tracker_completion_timeout, std::int64_t{15},
       "per-announce time-out"},
      {"tracker_receive_timeout", sp::tracker_receive_timeout, std::int64_t{10},
       "silent tracker time-out"},
      {"stop_tracker_timeout", sp::stop_tracker_timeout, std::int64_t{5},
       "stopped events do not hold up a stop"},
      {"num_want", sp::num_want, std::int64_t{200}, "peers asked of each tracker"},
      {"alert_mask", sp::alert_mask, mask,
       "error, peer, storage, tracker, status, performance and piece progress; more when debugging"},
      {"alert_queue_size", sp::alert_queue_size, std::int64_t{100000},
       "a burst of piece alerts must not drop a piece_finished a reader waits on"},
      {"tick_interval", sp::tick_interval, tick,
       "session clock for request time-outs, unchokes and the deadline picker"},
      {"initial_picker_threshold", sp::initial_picker_threshold, std::int64_t{0},
       "pieces are picked by the readers' priorities from the first; at the default 4 the "
       "first pieces are picked at random and a seek waits behind another window"},
      {"request_queue_time", sp::request_queue_time, engine_env_integer("ENGINE_REQUEST_QUEUE_S", 1),
       "seconds of a peer's rate kept requested; 3 s held a seek behind the old window"},
  };
}

lt::settings_pack settings_pack_of(const std::vector<SettingRow>& rows) {
  lt::settings_pack pack;
  for (const auto& row : rows) {
    if (const auto* i = std::get_if<std::int64_t>(&row.value)) {
      // libtorrent takes a plain int, so a wider value is held at the limit: 3,000,000,000 becomes
      // 2,147,483,647 instead of wrapping round to a negative number.
      pack.set_int(row.key, static_cast<int>(std::clamp<std::int64_t>(
                                *i, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
    } else if (const auto* b = std::get_if<bool>(&row.value)) {
      pack.set_bool(row.key, *b);
    } else {
      // Only the string alternative is left at this point, so std::get finds what it asks for.
      pack.set_str(row.key, std::get<std::string>(row.value));
    }
  }
  return pack;
}

void log_setting_rows(const std::vector<SettingRow>& rows) {
  // Leaves before any string is built when debug logging is off. The values logged further down
  // are those of the rows, before settings_pack_of clamps them.
  if (!engine_debug_enabled()) return;
  for (const auto& row : rows) {
    std::string value;
    if (const auto* i = std::get_if<std::int64_t>(&row.value))
      value = std::to_string(*i);
    else if (const auto* b = std::get_if<bool>(&row.value))
      value = *b ? "true" : "false";
    else
      value = std::get<std::string>(row.value);
    engine_debug_log(std::string("setting ") + row.name + "=" + value + " \xE2\x80\x94 " + row.comment);
  }
}

// Writes only the limits that are present; apply_settings leaves every setting missing from the
// pack unchanged.
lt::settings_pack session_limits_pack(const SessionLimits& limits) {
  lt::settings_pack pack;
  if (limits.connections_limit) pack.set_int(sp::connections_limit, *limits.connections_limit);
  if (limits.upload_rate_limit) {
    // A limit of 1 or less stands for no upload, so an explicit 0 closes the slots here as well.
    // 125000 keeps its rate and gets 8 slots.
    const bool no_upload = *limits.upload_rate_limit <= 1;
    pack.set_int(sp::upload_rate_limit, no_upload ? 0 : *limits.upload_rate_limit);
    // The slots are written in both cases: after a patch that closed them, a later one with a real
    // rate has to open them again.
    pack.set_int(sp::unchoke_slots_limit, no_upload ? 0 : static_cast<int>(kDefaultUnchokeSlots));
  }
  // Needs no special case, as 0 already means unlimited download.
  if (limits.download_rate_limit) pack.set_int(sp::download_rate_limit, *limits.download_rate_limit);
  return pack;
}

}  // namespace cv::engine
