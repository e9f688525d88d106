/*
 * Reads a settings patch from JSON and builds the redacted settings answer. Request text becomes a
 * JSON value, settings_patch_from_json picks a member index for each part of it, and read_member
 * sends that index to a typed reader; the first reader that fails ends the whole read with its
 * message. The index is the link between the key table, the switch and the array form, so their
 * orders must agree. On the way out, settings_view copies the settings and blanks URL secrets, and
 * to_json then writes that copy without redacting anything itself.
 */
#include "http_torrents/settings_records.hpp"

#include <limits>

#include "lib/json_reader.hpp"
#include "http_torrents/url_redaction.hpp"

namespace corvanta::http_torrents {
namespace {

using nlohmann::json;

// Bounds both the key search and the accepted array length. Raising it needs a new key in
// kPatchKeys and a new case in read_member; without the case, the added index would land in the
// default branch and overwrite TorrentDisconnectTimeout.
constexpr std::size_t kPatchMembers = 9;

// How the reader names a value it did not expect.
std::string describe(const json& v) {
  // The JSON library parses 5 as unsigned and -5 as signed, so both kinds need a case to be called
  // an integer.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // The replace handler matters for invalid UTF-8, on which a default dump throws; here the bad
    // bytes become replacement characters and the caller still gets its error message.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For true given as CacheSize the text is: invalid type: boolean `true`, expected i64 for
// `CacheSize`.
std::string invalid_type(const json& v, std::string_view expected, std::string_view key) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected) + " for `" + std::string(key) + "`";
}

// Null succeeds without touching out, so the member stays absent. A float is refused even when it
// is whole: 5.0 gives an error, 5 is read.
Status<std::string> read_int(const json& v, std::string_view key, std::optional<std::int64_t>& out) {
  if (v.is_null()) return ok_unit();
  // Must come before the signed test: is_number_integer is true for unsigned values too, and they
  // would then skip the range check and could turn negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return err("invalid value: integer `" + std::to_string(u) + "`, expected i64 for `" + std::string(key) + "`");
    out = static_cast<std::int64_t>(u);
    return ok_unit();
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return ok_unit();
  }
  return err(invalid_type(v, "i64", key));
}

// No conversion from other types: 0, 1 and the string "true" are all errors.
Status<std::string> read_bool(const json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) return ok_unit();
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean", key));
  out = v.get<bool>();
  return ok_unit();
}

// An empty string counts as a given value, unlike null, which leaves the member absent.
Status<std::string> read_string(const json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) return ok_unit();
  if (!v.is_string()) return err(invalid_type(v, "a string", key));
  out = v.get<std::string>();
  return ok_unit();
}

// The members in their declared order, for the object and the array forms.
Status<std::string> read_member(std::size_t index, const json& v, MarrowgateSettingsPatch& p) {
  // The last member, index 8, is read by the default branch, and so would be anything larger;
  // callers keep the index below kPatchMembers.
  switch (index) {
    case 0: return read_string(v, "FriendlyName", p.FriendlyName);
    case 1: return read_int(v, "CacheSize", p.CacheSize);
    case 2: return read_int(v, "ReaderReadAhead", p.ReaderReadAhead);
    case 3: return read_int(v, "DownloadRateLimit", p.DownloadRateLimit);
    case 4: return read_int(v, "UploadRateLimit", p.UploadRateLimit);
    case 5: return read_int(v, "RetrackersMode", p.RetrackersMode);
    case 6: return read_bool(v, "EnableRutorSearch", p.EnableRutorSearch);
    case 7: return read_int(v, "ConnectionsLimit", p.ConnectionsLimit);
    default: return read_int(v, "TorrentDisconnectTimeout", p.TorrentDisconnectTimeout);
  }
}

// Entry i must name the member that case i of read_member fills; a swap here would store object
// values in the wrong setting.
constexpr std::string_view kPatchKeys[kPatchMembers] = {
    "FriendlyName",    "CacheSize",      "ReaderReadAhead",   "DownloadRateLimit",       "UploadRateLimit",
    "RetrackersMode",  "EnableRutorSearch", "ConnectionsLimit", "TorrentDisconnectTimeout"};

}  // namespace

Result<MarrowgateSettingsPatch> settings_patch_from_json(nlohmann::json value) {
  MarrowgateSettingsPatch patch;
  if (value.is_object()) {
    // The library's object iterates in sorted key order, not request order, so with bad values for
    // both UploadRateLimit and CacheSize the error names CacheSize. A key that matches no entry
    // simply runs out of the inner loop.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kPatchMembers; ++i) {
        if (it.key() != kPatchKeys[i]) continue;
        if (auto read = read_member(i, it.value(), patch); !read) return err(std::move(read).error());
      }
    }
    return patch;
  }
  // The length is checked before any element is read. Null holds a place without setting it: a
  // name followed by eight nulls changes only FriendlyName.
  if (value.is_array()) {
    if (value.size() != kPatchMembers)
      return err("invalid length " + std::to_string(value.size()) + ", expected struct MarrowgateSettingsPatch with " +
                 std::to_string(kPatchMembers) + " elements");
    for (std::size_t i = 0; i < kPatchMembers; ++i)
      if (auto read = read_member(i, value[i], patch); !read) return err(std::move(read).error());
    return patch;
  }
  return err("invalid type: " + describe(value) + ", expected struct MarrowgateSettingsPatch");
}

// Repeated keys have to be caught while the text is read, since a finished JSON object holds each
// key once.
Result<MarrowgateSettingsPatch> settings_patch_from_text(std::string_view text) {
  auto parsed = read_strict_json(text);
  if (!parsed) return err(std::move(parsed).error().message);
  return settings_patch_from_json(std::move(*parsed));
}

// The tests ask for presence, not for a non-zero value, so a CacheSize of 0 is written as 0. The
// ordered object keeps the order of these statements.
nlohmann::ordered_json settings_patch_to_json(const MarrowgateSettingsPatch& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (p.FriendlyName) out["FriendlyName"] = *p.FriendlyName;
  if (p.CacheSize) out["CacheSize"] = *p.CacheSize;
  if (p.ReaderReadAhead) out["ReaderReadAhead"] = *p.ReaderReadAhead;
  if (p.DownloadRateLimit) out["DownloadRateLimit"] = *p.DownloadRateLimit;
  if (p.UploadRateLimit) out["UploadRateLimit"] = *p.UploadRateLimit;
  if (p.RetrackersMode) out["RetrackersMode"] = *p.RetrackersMode;
  if (p.EnableRutorSearch) out["EnableRutorSearch"] = *p.EnableRutorSearch;
  if (p.ConnectionsLimit) out["ConnectionsLimit"] = *p.ConnectionsLimit;
  if (p.TorrentDisconnectTimeout) out["TorrentDisconnectTimeout"] = *p.TorrentDisconnectTimeout;
  return out;
}

// Filled by position, so the order must follow the struct's fields; two swapped strings would
// still compile.
RedactedCustomSourceDto redact_custom_source(const CustomSearchSource& source) {
  return {source.id, source.name, source.kind, redact_url_secrets(source.url), source.enabled, source.origin};
}

// Copied field by field, so a new setting stays out of the answer until it is added here and in
// to_json. A new field holding a URL belongs through redact_url_secrets, like the ones below.
RedactedSettingsDto settings_view(const CorvantaSettings& s) {
  RedactedSettingsDto v;
  v.CacheSize = s.CacheSize;
  v.ReaderReadAhead = s.ReaderReadAhead;
  v.PreloadCache = s.PreloadCache;
  v.UseDisk = s.UseDisk;
  v.TorrentsSavePath = s.TorrentsSavePath;
  v.RemoveCacheOnDrop = s.RemoveCacheOnDrop;
  v.ForceEncrypt = s.ForceEncrypt;
  v.RetrackersMode = s.RetrackersMode;
  v.TorrentDisconnectTimeout = s.TorrentDisconnectTimeout;
  v.EnableDebug = s.EnableDebug;
  v.EnableDLNA = s.EnableDLNA;
  v.EnableRutorSearch = s.EnableRutorSearch;
  v.FriendlyName = s.FriendlyName;
  v.DownloadRateLimit = s.DownloadRateLimit;
  v.UploadRateLimit = s.UploadRateLimit;
  v.ConnectionsLimit = s.ConnectionsLimit;
  v.PeersListenPort = s.PeersListenPort;
  v.authUsername = s.authUsername;
  v.jackettUrl = redact_url_secrets(s.jackettUrl);
  v.prowlarrUrl = redact_url_secrets(s.prowlarrUrl);
  for (const CustomSearchSource& source : s.customSources) v.customSources.push_back(redact_custom_source(source));
  v.disabledSourceIds = s.disabledSourceIds;
  v.networkMode = s.networkMode;
  v.coordinatorUrl = redact_url_secrets(s.coordinatorUrl);
  v.directDomain = s.directDomain;
  v.customUrl = redact_url_secrets(s.customUrl);
  v.httpsVia = s.httpsVia;
  v.tlsCertFile = s.tlsCertFile;
  v.tlsKeyFile = s.tlsKeyFile;
  v.listenPort = s.listenPort;
  return v;
}

nlohmann::ordered_json to_json(const RedactedCustomSourceDto& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["kind"] = s.kind;
  out["url"] = s.url;
  out["enabled"] = s.enabled;
  out["origin"] = s.origin;
  return out;
}

nlohmann::ordered_json to_json(const RedactedSettingsDto& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["CacheSize"] = v.CacheSize;
  out["ReaderReadAhead"] = v.ReaderReadAhead;
  out["PreloadCache"] = v.PreloadCache;
  out["UseDisk"] = v.UseDisk;
  out["TorrentsSavePath"] = v.TorrentsSavePath;
  out["RemoveCacheOnDrop"] = v.RemoveCacheOnDrop;
  out["ForceEncrypt"] = v.ForceEncrypt;
  out["RetrackersMode"] = v.RetrackersMode;
  out["TorrentDisconnectTimeout"] = v.TorrentDisconnectTimeout;
  out["EnableDebug"] = v.EnableDebug;
  out["EnableDLNA"] = v.EnableDLNA;
  out["EnableRutorSearch"] = v.EnableRutorSearch;
  out["FriendlyName"] = v.FriendlyName;
  out["DownloadRateLimit"] = v.DownloadRateLimit;
  out["UploadRateLimit"] = v.UploadRateLimit;
  out["ConnectionsLimit"] = v.ConnectionsLimit;
  out["PeersListenPort"] = v.PeersListenPort;
  out["authUsername"] = v.authUsername;
  out["jackettUrl"] = v.jackettUrl;
  out["prowlarrUrl"] = v.prowlarrUrl;
  // Set up front so that having no sources yields an empty array; the loop alone would leave the
  // key out.
  out["customSources"] = nlohmann::ordered_json::array();
  for (const RedactedCustomSourceDto& s : v.customSources) out["customSources"].push_back(to_json(s));
  out["disabledSourceIds"] = v.disabledSourceIds;
  out["networkMode"] = v.networkMode;
  out["coordinatorUrl"] = v.coordinatorUrl;
  out["directDomain"] = v.directDomain;
  out["customUrl"] = v.customUrl;
  out["httpsVia"] = v.httpsVia;
  out["tlsCertFile"] = v.tlsCertFile;
  out["tlsKeyFile"] = v.tlsKeyFile;
  out["listenPort"] = v.listenPort;
  return out;
}

}  // namespace corvanta::http_torrents
