/*
 * Builds the Config in two passes that both end in derive_memory_sizes. config_from_env fills it
 * from the environment and reports bad variables as a failed Outcome; parse_engine_config then
 * lays a JSON document over an existing Config. Sizes are read in MiB or KiB and multiplied into
 * bytes at once, so the derivation works in bytes throughout. ExplicitSizes carries from the
 * readers to the derivation which values were given and must not be replaced.
 */
#include "config/config.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/env.hpp"

namespace cv::engine {
namespace {

using nlohmann::json;

// Upper bounds of the environment match those of config_json, so a huge value
// can neither overflow a size nor start a million threads.
struct EnvCount {
  // Both numbers are in the variable's own unit, before any scaling to bytes. The maximum is
  // inclusive, and the fallback also stands in for a value above it.
  const char* name;
  std::int64_t fallback;
  std::int64_t maximum;
};

// Tests presence, not validity: a variable set to its default value still counts as given, while
// an empty one does not.
bool env_is_set(const char* name) { return engine_env_text(name).has_value(); }

std::string range_error(const char* name, std::int64_t value, std::int64_t maximum) {
  return std::string(name) + "=" + std::to_string(value) + ": out of range (at most " +
         std::to_string(maximum) + ")";
}

}  // namespace

bool json_int_in_range(const json& object, const char* key, std::int64_t minimum,
                       std::int64_t maximum, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  std::int64_t value = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // Without this test a huge unsigned value could wrap to a negative one in the cast. A float
    // such as 8.0 is neither kind of integer and is refused further down.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    value = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    value = it->get<std::int64_t>();
  } else {
    return false;
  }
  if (value < minimum || value > maximum) return false;
  out = value;
  return true;
}

// Totals from 1 byte up to just under 1 GiB get sizes scaled to them; at 1 GiB and above, or at 0,
// the sizes stay as they came in. The scaled formulas would give 32, 8 and 64 MiB at exactly 1
// GiB, which are the defaults, so there is no jump at that border.
void derive_memory_sizes(Config& c, const ExplicitSizes& given) {
  const std::int64_t total = c.mem_total_mb;
  if (total >= 1 && total < 1024 * kMiB) {
    std::int64_t head = c.head_keep_mb, tail = c.tail_mb, ahead = c.readahead_mb;
    std::int64_t per = c.mem_per_torrent_mb;
    if (total < 512 * kMiB) {
      head = 8 * kMiB;
      tail = 4 * kMiB;
      ahead = 32 * kMiB;
      // Half the total, but at least 1 MiB and never more than the total or the value already set.
      // A total of 256 MiB with the default 256 MiB gives 128 MiB.
      per = std::min({per, total >= 2 * kMiB ? total / 2 : kMiB, total});
    } else {
      // Each shift pair divides and rounds down to a whole MiB: head is 1/32 of the total, tail
      // 1/128, read-ahead 1/16. A total of 768 MiB gives 24, 6 and 48 MiB.
      head = (total >> 25) << 20;
      tail = (total >> 27) << 20;
      ahead = (total >> 24) << 20;
      per = std::min(per, total / 2);
    }
    if (given.head_keep) head = c.head_keep_mb;
    if (given.tail) tail = c.tail_mb;
    if (given.readahead) ahead = c.readahead_mb;
    // Head, tail and two read-ahead windows must fit the total, and only sizes that were not given
    // are cut. With a total of 64 MiB the sum is 8 + 4 + 64 = 76; head and tail already sit at
    // their limits of 8 and 4, so read-ahead drops to (64 - 12) / 2 = 26 MiB. If given head and
    // tail sizes exceed the total, it becomes 0.
    if (head + tail + 2 * ahead > total) {
      if (!given.head_keep && head > total / 8) head = total / 8;
      if (!given.tail && tail > total / 16) tail = total / 16;
      if (!given.readahead && 2 * ahead + head + tail > total)
        ahead = std::max<std::int64_t>(0, total - head - tail) / 2;
    }
    c.head_keep_mb = head;
    c.tail_mb = tail;
    c.readahead_mb = ahead;
    if (!given.per_torrent) c.mem_per_torrent_mb = per;
  }
  // Outside the branch above, so the buffers are set for every total; a total of 0 counts as
  // small.
  const bool small = total < 256 * kMiB;
  if (!given.recv_buf) c.recv_buf_kb = static_cast<std::int32_t>(small ? 512 * kKiB : 4 * kMiB);
  if (!given.send_buf) c.send_buf_kb = static_cast<std::int32_t>(small ? 256 * kKiB : kMiB);
  // Must follow the read-ahead settlement. The deadline window is cut to the read-ahead even when
  // it was set explicitly.
  c.deadline_mb = std::min(c.deadline_mb, c.readahead_mb);
}

Outcome<Config> config_from_env() {
  using Result = Outcome<Config>;
  Config c;

  // The listen value is only validated here and not stored in the Config. Splitting at the last
  // colon keeps the colons of an IPv6 host out of the port.
  const std::string listen = engine_env_text_or("ENGINE_LISTEN", ":8091");
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos)
    return Result::failure(kCodeBadConfig, "ENGINE_LISTEN " + listen + ": want host:port");
  const auto port = parse_env_integer(std::string_view(listen).substr(colon + 1));
  if (!port || *port < 1 || *port > 65535)
    return Result::failure(kCodeBadConfig, "ENGINE_LISTEN " + listen + ": bad port");

  c.data = engine_env_text_or("ENGINE_DATA", c.data);

  std::vector<std::string> bad;
  std::string out_of_range;  // the first variable above its bound
  // Problems are noted instead of returned, so every variable is read and one message can name all
  // the unparsable ones. Returning the fallback for an oversized value also keeps the later
  // multiplication by kMiB within 64 bits.
  auto count = [&](const EnvCount& v) {
    const std::int64_t value = engine_env_count(v.name, v.fallback, bad);
    if (value > v.maximum) {
      if (out_of_range.empty()) out_of_range = range_error(v.name, value, v.maximum);
      return v.fallback;
    }
    return value;
  };
  // The narrowing loses nothing, since the largest bound passed through it is 100000000.
  auto as32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };

  c.peer_port = as32(count({"ENGINE_PEER_PORT", 6882, 65535}));
  c.readahead_mb = count({"ENGINE_READAHEAD_MB", 64, 1048576}) * kMiB;
  c.tail_mb = count({"ENGINE_TAIL_MB", 8, 1048576}) * kMiB;
  c.head_keep_mb = count({"ENGINE_HEAD_KEEP_MB", 32, 1048576}) * kMiB;
  c.mem_per_torrent_mb = count({"ENGINE_MEM_MB", 256, 1048576}) * kMiB;
  c.mem_total_mb = count({"ENGINE_MEM_TOTAL_MB", 8192, 1048576}) * kMiB;
  c.idle_min = as32(count({"ENGINE_IDLE_MIN", 30, 1000000}));
  c.upload_kbit = as32(count({"ENGINE_UPLOAD_KBIT", 5000, 100000000}));
  c.conns_per_torrent = as32(count({"ENGINE_CONNS_PER_TORRENT", 100, 10000}));
  c.dials_per_sec = as32(count({"ENGINE_DIALS_PER_SEC", 50, 10000}));
  c.trackers_file = engine_env_text_or("ENGINE_TRACKERS_FILE", "/data/trackers.txt");
  c.deadline_mb = count({"ENGINE_DEADLINE_MB", 16, 1024}) * kMiB;
  c.hash_threads = as32(count({"ENGINE_HASH_THREADS", 2, 64}));
  // Checked only: a bad value stops the start, a good one changes nothing.
  count({"ENGINE_HTTP_THREADS", 128, std::numeric_limits<std::int64_t>::max()});
  c.connections = as32(count({"ENGINE_CONNECTIONS", 4000, 100000}));
  // Switches are numbers: 0 is off and any other non-negative number is on. This maximum can never
  // be exceeded, so only text that is negative or not a number fails.
  const auto max = std::numeric_limits<std::int64_t>::max();
  c.utp = count({"ENGINE_UTP", 0, max}) != 0;
  c.utp_fallback = count({"ENGINE_UTP_FALLBACK", 1, max}) != 0;
  c.dht = count({"ENGINE_DHT", 1, max}) != 0;
  c.soft_keep_head = count({"ENGINE_SOFT_KEEP_HEAD", 1, max}) != 0;
  count({"ENGINE_RESPONSIVE", 0, max});

  const std::string storage = engine_env_text_or("ENGINE_STORAGE", "memory");
  if (storage != "memory")
    return Result::failure(kCodeBadConfig,
                           "ENGINE_STORAGE=" + storage +
                               ": engine keeps payload in memory only (set memory or unset it)");

  // The count reader accepts 0, so the lower limit of one thread is enforced here.
  if (c.hash_threads < 1) c.hash_threads = 1;

  // The two buffer flags stay false because no variable sets those sizes, so this pass derives
  // both buffers.
  ExplicitSizes given;
  given.head_keep = env_is_set("ENGINE_HEAD_KEEP_MB");
  given.tail = env_is_set("ENGINE_TAIL_MB");
  given.readahead = env_is_set("ENGINE_READAHEAD_MB");
  given.per_torrent = env_is_set("ENGINE_MEM_MB");
  derive_memory_sizes(c, given);

  if (!bad.empty()) {
    std::string message = "not a non-negative number:";
    for (const auto& name : bad) message += " " + name;
    return Result::failure(kCodeBadConfig, message);
  }
  if (!out_of_range.empty()) return Result::failure(kCodeBadConfig, out_of_range);
  return Result::success(std::move(c));
}

// Fields are written as their keys are read, so after a false return those before the bad key
// already hold new values. Keys that are not looked up here are ignored.
bool parse_engine_config(const json& doc, Config& c, std::string& error) {
  if (!doc.is_object()) {
    error = "config_json must be a JSON object";
    return false;
  }
  auto text = [&](const char* key, std::string& field) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_string()) {
      error = std::string("config field ") + key + " must be a string";
      return false;
    }
    field = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& field) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_boolean()) {
      error = std::string("config field ") + key + " must be a boolean";
      return false;
    }
    field = it->get<bool>();
    return true;
  };
  // Reads a number, scales it into the field's unit.
  auto number = [&](const char* key, std::int64_t low, std::int64_t high, std::int64_t scale,
                    auto& field) {
    std::int64_t value = 0;
    if (!json_int_in_range(doc, key, low, high, value)) {
      error = std::string("config field ") + key + " invalid or out of range";
      return false;
    }
    // An absent key also reads as success, with value still 0; without this test it would
    // overwrite the field with 0.
    if (doc.contains(key)) field = static_cast<std::remove_reference_t<decltype(field)>>(value * scale);
    return true;
  };

  // The && chain stops at the first failure, which keeps the error text on the first bad key in
  // this order, not in document order.
  const bool good =
      text("data", c.data) && text("trackers_file", c.trackers_file) &&
      text("peer_listen", c.peer_listen) && number("peer_port", 1, 65535, 1, c.peer_port) &&
      number("connections", 1, 100000, 1, c.connections) &&
      number("conns_per_torrent", 1, 10000, 1, c.conns_per_torrent) &&
      number("dials_per_sec", 1, 10000, 1, c.dials_per_sec) &&
      number("hash_threads", 1, 64, 1, c.hash_threads) &&
      number("idle_min", 0, 1000000, 1, c.idle_min) &&
      number("upload_kbit", 0, 100000000, 1, c.upload_kbit) &&
      number("download_kbit", 0, 100000000, 1, c.download_kbit) &&
      number("tick_ms", 10, 5000, 1, c.tick_ms) &&
      number("mem_total_mb", 1, 1048576, kMiB, c.mem_total_mb) &&
      number("mem_per_torrent_mb", 1, 1048576, kMiB, c.mem_per_torrent_mb) &&
      number("readahead_mb", 1, 1048576, kMiB, c.readahead_mb) &&
      number("deadline_mb", 1, 1024, kMiB, c.deadline_mb) &&
      number("head_keep_mb", 0, 1048576, kMiB, c.head_keep_mb) &&
      number("tail_mb", 0, 1048576, kMiB, c.tail_mb) && flag("dht", c.dht) &&
      flag("utp", c.utp) && flag("utp_fallback", c.utp_fallback) &&
      flag("enable_upnp", c.enable_upnp) && flag("enable_natpmp", c.enable_natpmp) &&
      flag("soft_keep_head", c.soft_keep_head) &&
      number("recv_buf_kb", 16, 65536, kKiB, c.recv_buf_kb) &&
      number("send_buf_kb", 16, 65536, kKiB, c.send_buf_kb);
  if (!good) return false;

  // A size set in the environment still counts as given here, so a smaller mem_total_mb in the
  // document does not replace it.
  ExplicitSizes given;
  given.head_keep = doc.contains("head_keep_mb") || env_is_set("ENGINE_HEAD_KEEP_MB");
  given.tail = doc.contains("tail_mb") || env_is_set("ENGINE_TAIL_MB");
  given.readahead = doc.contains("readahead_mb") || env_is_set("ENGINE_READAHEAD_MB");
  given.per_torrent = doc.contains("mem_per_torrent_mb") || env_is_set("ENGINE_MEM_MB");
  given.recv_buf = doc.contains("recv_buf_kb");
  given.send_buf = doc.contains("send_buf_kb");
  derive_memory_sizes(c, given);
  return true;
}

}  // namespace cv::engine
