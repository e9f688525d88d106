/*
 * Converts between the engine's JSON texts and the service's structs, in both directions. A parser
 * hands its text and a small reader to parse_document, which parses strictly, runs the reader and
 * turns a thrown failure into an FfiError. Inside the readers a failure therefore travels as an
 * exception, outside as a Result. The serializers fill an ordered_json, which keeps keys in order
 * of insertion, so the order of the put calls is the order of the keys in the text. No state is
 * kept between calls.
 */
#include "ffi/engine_documents.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"

namespace corvanta {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A reader failure: what went wrong, for "invalid FFI JSON: ".
struct Bad {
  std::string what;
};

// Strict parse that also refuses an object key given twice.
json parse_strict(std::string_view text) {
  // The failed Result becomes a throw here, so the readers can return plain values and
  // parse_document alone builds the error.
  auto doc = read_strict_json(text);
  if (!doc) throw Bad{std::move(doc).error().message};
  return std::move(*doc);
}

// Key and expectation are joined into one message: "port" and "an unsigned 16-bit integer" give
// "field `port`: expected an unsigned 16-bit integer".
[[noreturn]] void wrong(const char* key, const char* want) {
  throw Bad{std::string("field `") + key + "`: expected " + want};
}

// Null means the key is absent. A key holding JSON null is found, and then fails the type check of
// its reader. The pointer leads into `object` and is good only as long as that lives unchanged.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The type of the struct member picks the overload, and with it the check. An absent key leaves
// `out` untouched, so the member's initial value stands.
void read(const json& o, const char* key, std::string& out) {
  if (const json* v = member(o, key)) {
    if (!v->is_string()) wrong(key, "a string");
    out = v->get<std::string>();
  }
}

// Nothing is coerced: 0, 1 and "true" are refused.
void read(const json& o, const char* key, bool& out) {
  if (const json* v = member(o, key)) {
    if (!v->is_boolean()) wrong(key, "a boolean");
    out = v->get<bool>();
  }
}

// is_number_integer() is also true for unsigned values, so the unsigned case must come first.
// There 9223372036854775808, one above the maximum, is refused instead of wrapping to a negative
// number; -5 takes the second branch. A float such as 3.0 is refused.
void read(const json& o, const char* key, std::int64_t& out) {
  if (const json* v = member(o, key)) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        wrong(key, "a signed 64-bit integer");
      out = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
    } else {
      wrong(key, "an integer");
    }
  }
}

// A value stored as signed passes when it is not negative. Without that test -1 would turn into
// 18446744073709551615.
void read(const json& o, const char* key, std::uint64_t& out) {
  if (const json* v = member(o, key)) {
    if (v->is_number_unsigned())
      out = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      out = v->get<std::uint64_t>();
    else
      wrong(key, "an unsigned integer");
  }
}

// Integers pass too, so a speed written as 0 reads as 0.0.
void read(const json& o, const char* key, double& out) {
  if (const json* v = member(o, key)) {
    if (!v->is_number()) wrong(key, "a number");
    out = v->get<double>();
  }
}

// Needed before the fields are read: find() on an array or a number reports the key as absent, so
// a document of the wrong shape would pass as a record of defaults.
void require_object(const json& v, const char* what) {
  if (!v.is_object()) throw Bad{std::string("expected ") + what + " object"};
}

TorrentFileStat file_stat_from(const json& o) {
  require_object(o, "a file");
  TorrentFileStat f;
  read(o, "id", f.id);
  read(o, "path", f.path);
  read(o, "length", f.length);
  return f;
}

// Keys not named here are ignored. One field of the wrong type throws and gives up the whole
// record.
EngineTorrentStatus status_from(const json& o) {
  require_object(o, "a torrent status");
  EngineTorrentStatus s;
  read(o, "hash", s.hash);
  read(o, "title", s.title);
  read(o, "name", s.name);
  read(o, "stat", s.stat);
  read(o, "stat_string", s.stat_string);
  read(o, "timestamp", s.timestamp);
  read(o, "torrent_size", s.torrent_size);
  read(o, "loaded_size", s.loaded_size);
  read(o, "preloaded_bytes", s.preloaded_bytes);
  read(o, "download_speed", s.download_speed);
  read(o, "upload_speed", s.upload_speed);
  read(o, "total_peers", s.total_peers);
  read(o, "pending_peers", s.pending_peers);
  read(o, "active_peers", s.active_peers);
  read(o, "connected_seeders", s.connected_seeders);
  read(o, "half_open_peers", s.half_open_peers);
  read(o, "bytes_written", s.bytes_written);
  read(o, "bytes_written_data", s.bytes_written_data);
  read(o, "bytes_read", s.bytes_read);
  read(o, "bytes_read_data", s.bytes_read_data);
  read(o, "bytes_read_useful_data", s.bytes_read_useful_data);
  read(o, "pieces_dirtied_good", s.pieces_dirtied_good);
  read(o, "pieces_dirtied_bad", s.pieces_dirtied_bad);
  read(o, "active_readers", s.active_readers);
  read(o, "error", s.error);
  // An absent list stays empty, which settled_status in engine_ops.cpp takes as metadata not yet
  // known.
  if (const json* files = member(o, "file_stats")) {
    if (!files->is_array()) wrong("file_stats", "an array");
    for (const auto& f : *files) s.file_stats.push_back(file_stat_from(f));
  }
  return s;
}

PeerEndpoint peer_from(const json& o) {
  require_object(o, "a peer");
  // read() accepts an absent key silently, so presence has to be tested first; otherwise a peer
  // without a port would come out with port 0.
  if (!o.contains("ip")) throw Bad{"missing field `ip`"};
  if (!o.contains("port")) throw Bad{"missing field `port`"};
  PeerEndpoint p;
  read(o, "ip", p.ip);
  // Read at 64 bits and checked before narrowing, because 65536 cast straight to 16 bits would
  // become 0. A written port 0 is accepted.
  std::uint64_t port = 0;
  read(o, "port", port);
  if (port > 65535) wrong("port", "an unsigned 16-bit integer");
  p.port = static_cast<std::uint16_t>(port);
  return p;
}

// T is named by the caller because it cannot be deduced from the reader. An absent text gets its
// own message, apart from a text that fails to parse.
template <class T, class Read>
Result<T, FfiError> parse_document(const std::optional<std::string>& text, Read reader) {
  if (!text) return err(ffi_error(kFfiInternal, "FFI returned null JSON string"));
  try {
    return reader(parse_strict(*text));
  } catch (const Bad& bad) {
    // Bad does not derive from std::exception and needs its own handler. A peers text of "{}" ends
    // here as "invalid FFI JSON: expected an array of peers".
    return err(ffi_error(kFfiInternal, "invalid FFI JSON: " + bad.what));
  } catch (const std::exception& e) {
    return err(ffi_error(kFfiInternal, std::string("invalid FFI JSON: ") + e.what()));
  }
}

template <class T>
void put(ordered_json& doc, const char* key, const std::optional<T>& value) {
  // Tests whether a value is set, not what it is: false and 0 are written, and only an empty
  // optional leaves the key out.
  if (value) doc[key] = *value;
}

std::string dump(const ordered_json& doc) {
  // Indent -1 keeps the text on one line, and false leaves non-ASCII characters unescaped. With
  // `replace`, invalid UTF-8, say in a file path, becomes U+FFFD; the default handler would throw.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

Result<EngineTorrentStatus, FfiError> parse_engine_torrent(const std::optional<std::string>& text) {
  return parse_document<EngineTorrentStatus>(text,
                                             [](const json& doc) { return status_from(doc); });
}

Result<std::vector<EngineTorrentStatus>, FfiError> parse_engine_list(
    const std::optional<std::string>& text) {
  return parse_document<std::vector<EngineTorrentStatus>>(text, [](const json& doc) {
    if (!doc.is_array()) throw Bad{"expected an array of torrent statuses"};
    std::vector<EngineTorrentStatus> out;
    // One bad entry fails the whole list, so a caller gets no partial result. An empty array is a
    // success with no entries.
    for (const auto& item : doc) out.push_back(status_from(item));
    return out;
  });
}

Result<EngineHealth, FfiError> parse_engine_health(const std::optional<std::string>& text) {
  return parse_document<EngineHealth>(text, [](const json& o) {
    require_object(o, "a statistics");
    EngineHealth h;
    read(o, "ok", h.ok);
    read(o, "torrents", h.torrents);
    read(o, "readers", h.readers);
    read(o, "down_bytes_per_sec", h.down_bytes_per_sec);
    read(o, "up_bytes_per_sec", h.up_bytes_per_sec);
    read(o, "payload_bytes", h.payload_bytes);
    return h;
  });
}

Result<std::vector<PeerEndpoint>, FfiError> parse_engine_peers(
    const std::optional<std::string>& text) {
  return parse_document<std::vector<PeerEndpoint>>(text, [](const json& doc) {
    if (!doc.is_array()) throw Bad{"expected an array of peers"};
    std::vector<PeerEndpoint> out;
    for (const auto& item : doc) out.push_back(peer_from(item));
    return out;
  });
}

std::string serialize_engine_config(const EngineConfig& c) {
  // Started as an object so that a configuration with nothing set gives "{}" and not "null".
  ordered_json doc = ordered_json::object();
  put(doc, "data", c.data);
  put(doc, "trackers_file", c.trackers_file);
  put(doc, "mem_total_mb", c.mem_total_mb);
  put(doc, "mem_per_torrent_mb", c.mem_per_torrent_mb);
  put(doc, "readahead_mb", c.readahead_mb);
  put(doc, "peer_listen", c.peer_listen);
  put(doc, "peer_port", c.peer_port);
  put(doc, "dht", c.dht);
  put(doc, "utp", c.utp);
  put(doc, "utp_fallback", c.utp_fallback);
  put(doc, "upload_kbit", c.upload_kbit);
  put(doc, "download_kbit", c.download_kbit);
  put(doc, "connections", c.connections);
  put(doc, "conns_per_torrent", c.conns_per_torrent);
  put(doc, "dials_per_sec", c.dials_per_sec);
  put(doc, "tick_ms", c.tick_ms);
  put(doc, "deadline_mb", c.deadline_mb);
  put(doc, "idle_min", c.idle_min);
  put(doc, "enable_upnp", c.enable_upnp);
  put(doc, "enable_natpmp", c.enable_natpmp);
  put(doc, "soft_keep_head", c.soft_keep_head);
  put(doc, "restore_records", c.restore_records);
  return dump(doc);
}

// The keys are spelled as in serialize_engine_config, so a setting has one name in both documents.
std::string serialize_limits_patch(const EngineLimitsPatch& p) {
  ordered_json doc = ordered_json::object();
  put(doc, "mem_total_mb", p.mem_total_mb);
  put(doc, "mem_per_torrent_mb", p.mem_per_torrent_mb);
  put(doc, "readahead_mb", p.readahead_mb);
  put(doc, "upload_kbit", p.upload_kbit);
  put(doc, "download_kbit", p.download_kbit);
  put(doc, "connections", p.connections);
  put(doc, "conns_per_torrent", p.conns_per_torrent);
  put(doc, "idle_min", p.idle_min);
  return dump(doc);
}

std::string serialize_file_stats(const std::vector<TorrentFileStat>& files) {
  // Started as an array, so no files give "[]" and not "null".
  ordered_json doc = ordered_json::array();
  for (const auto& f : files) {
    ordered_json item = ordered_json::object();
    item["id"] = f.id;
    item["path"] = f.path;
    item["length"] = f.length;
    doc.push_back(std::move(item));
  }
  return dump(doc);
}

// Writes the shape parse_engine_peers reads: an array of objects with both "ip" and "port"
// present.
std::string serialize_peers(const std::vector<PeerEndpoint>& peers) {
  ordered_json doc = ordered_json::array();
  for (const auto& p : peers) {
    ordered_json item = ordered_json::object();
    item["ip"] = p.ip;
    item["port"] = p.port;
    doc.push_back(std::move(item));
  }
  return dump(doc);
}

}  // namespace corvanta
