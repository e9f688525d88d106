// Strict reading and ordered writing of CorvantaSettings.
#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include "db/settings.hpp"
#include "lib/json_reader.hpp"

namespace corvanta {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using Field = std::variant<std::int64_t CorvantaSettings::*, bool CorvantaSettings::*,
                           std::string CorvantaSettings::*, std::uint16_t CorvantaSettings::*,
                           std::vector<CustomSearchSource> CorvantaSettings::*,
                           std::vector<std::string> CorvantaSettings::*>;

// Ties a JSON key to the member it fills. The type of the member pointer selects the reading rule
// in read_field and the written form in settings_to_json.
struct Key {
  const char* name;
  Field field;
};

using S = CorvantaSettings;
// This one table drives both reading and writing. Its order is the order of the written keys and
// also the meaning of positions in the array form, from element 0, CacheSize, to element 33,
// listenPort, so moving an entry changes how array records are read. The size is fixed by
// kSettingsKeyCount: raising that without adding an entry still compiles, but leaves a last entry
// with a null name.
const std::array<Key, kSettingsKeyCount> kKeys = {{
    {"CacheSize", &S::CacheSize},
    {"ReaderReadAhead", &S::ReaderReadAhead},
    {"PreloadCache", &S::PreloadCache},
    {"UseDisk", &S::UseDisk},
    {"TorrentsSavePath", &S::TorrentsSavePath},
    {"RemoveCacheOnDrop", &S::RemoveCacheOnDrop},
    {"ForceEncrypt", &S::ForceEncrypt},
    {"RetrackersMode", &S::RetrackersMode},
    {"TorrentDisconnectTimeout", &S::TorrentDisconnectTimeout},
    {"EnableDebug", &S::EnableDebug},
    {"EnableDLNA", &S::EnableDLNA},
    {"EnableRutorSearch", &S::EnableRutorSearch},
    {"FriendlyName", &S::FriendlyName},
    {"DownloadRateLimit", &S::DownloadRateLimit},
    {"UploadRateLimit", &S::UploadRateLimit},
    {"ConnectionsLimit", &S::ConnectionsLimit},
    {"PeersListenPort", &S::PeersListenPort},
    {"authUsername", &S::authUsername},
    {"authPassword", &S::authPassword},
    {"authPasswordOverridden", &S::authPasswordOverridden},
    {"jackettUrl", &S::jackettUrl},
    {"jackettKey", &S::jackettKey},
    {"prowlarrUrl", &S::prowlarrUrl},
    {"prowlarrKey", &S::prowlarrKey},
    {"customSources", &S::customSources},
    {"disabledSourceIds", &S::disabledSourceIds},
    {"networkMode", &S::networkMode},
    {"coordinatorUrl", &S::coordinatorUrl},
    {"directDomain", &S::directDomain},
    {"customUrl", &S::customUrl},
    {"httpsVia", &S::httpsVia},
    {"tlsCertFile", &S::tlsCertFile},
    {"tlsKeyFile", &S::tlsKeyFile},
    {"listenPort", &S::listenPort},
}};

// Must stay equal to the name in kKeys, because settings_from_text uses it to find the list again
// in either record form.
constexpr std::string_view kCustomSourcesKey = "customSources";

// Words a value for an error message. Scalars are shown with their content, so the result can
// contain stored text; read_field keeps such messages out of the fault of an unreadable source.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unsupported value";
  }
}

Err<std::string> type_error(const char* key, const json& v, const char* expected) {
  return err("invalid type for `" + std::string(key) + "`: " + found(v) + ", expected " + expected);
}

// The JSON library holds non-negative parsed integers as unsigned, so both signs need their own
// path. 9223372036854775807 is accepted, while one more is an error instead of wrapping to a
// negative number. A float such as 5.0 is refused even though it is whole.
Result<std::int64_t> read_i64(const char* key, const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return err("invalid value for `" + std::string(key) + "`: integer `" + v.dump() +
               "`, expected i64");
  }
  return type_error(key, v, "i64");
}

Result<std::string> read_string(const char* key, const json& v) {
  if (!v.is_string()) return type_error(key, v, "a string");
  return v.get<std::string>();
}

// Reads one customSources element and stops at the first bad member. Unknown members are skipped,
// and id, name, kind and url must be present but may be empty strings.
Result<CustomSearchSource> read_source(const json& v) {
  if (!v.is_object()) return type_error("customSources", v, "struct CustomSearchSource");
  CustomSearchSource s;
  s.origin = "owner";  // enabled and origin are optional
  // Indexed by the slot numbers below, which must line up with the required array at the end of
  // the function.
  bool seen[7] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json& f = it.value();
    std::string* text = nullptr;
    int slot = -1;
    if (k == "id") text = &s.id, slot = 0;
    else if (k == "name") text = &s.name, slot = 1;
    else if (k == "kind") text = &s.kind, slot = 2;
    else if (k == "url") text = &s.url, slot = 3;
    else if (k == "origin") text = &s.origin, slot = 6;
    // The five text members share this path: the chain above only picks the target string and its
    // slot, and a null target means the key is one of the others.
    if (text) {
      auto r = read_string(k.c_str(), f);
      if (!r) return err(std::move(r).error());
      *text = std::move(*r);
      seen[slot] = true;
    } else if (k == "apiKey") {
      // An explicit null reads the same as an absent apiKey. An empty string is different: it
      // stays a present, empty key.
      if (f.is_null()) {
        s.apiKey.reset();
      } else {
        auto r = read_string("apiKey", f);
        if (!r) return err(std::move(r).error());
        s.apiKey = std::move(*r);
      }
    } else if (k == "enabled") {
      if (!f.is_boolean()) return type_error("enabled", f, "a boolean");
      s.enabled = f.get<bool>();
      seen[5] = true;
    }
  }
  // A null entry is a member that may be absent. The opening words of the message below matter,
  // since read_field looks for "missing field" to decide whether the text can be kept as the
  // fault.
  const char* required[] = {"id", "name", "kind", "url", nullptr, nullptr, nullptr};
  for (int i = 0; i < 7; ++i)
    if (required[i] && !seen[i])
      return err("missing field `" + std::string(required[i]) + "` in struct CustomSearchSource");
  return s;
}

// Reads v into the one member that key points at. The visit passes a member pointer whose type
// selects the branch at compile time, and the last branch serves the list of strings. Each branch
// assigns only after its value has been read in full, so an error leaves the member as it was.
Status<> read_field(CorvantaSettings& s, const Key& key, const json& v) {
  return std::visit(
      [&](auto member) -> Status<> {
        using T = std::remove_cvref_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          auto r = read_i64(key.name, v);
          if (!r) return err(std::move(r).error());
          s.*member = *r;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return type_error(key.name, v, "a boolean");
          s.*member = v.get<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
          auto r = read_string(key.name, v);
          if (!r) return err(std::move(r).error());
          s.*member = std::move(*r);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          if (!v.is_number_integer()) return type_error(key.name, v, "u16");
          // Each number is compared in its own signedness, so a huge unsigned value cannot wrap
          // into range before the test. 0 and 65535 pass; -1 and 65536 do not.
          bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 65535
                                             : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535;
          if (!fits)
            return err("invalid value for `" + std::string(key.name) + "`: integer `" + v.dump() +
                       "`, expected u16");
          s.*member = static_cast<std::uint16_t>(v.get<std::int64_t>());
        } else if constexpr (std::is_same_v<T, std::vector<CustomSearchSource>>) {
          if (!v.is_array()) return type_error(key.name, v, "a sequence");
          std::vector<CustomSearchSource> out;
          std::vector<UnreadableSearchSource> kept;
          // One unusable source does not fail the whole record: it is kept
          // as stored. The fault names no stored value.
          for (std::size_t i = 0; i < v.size(); ++i) {
            auto r = read_source(v[i]);
            if (r) {
              out.push_back(std::move(*r));
              continue;
            }
            // A missing-field message names only a member and can be kept. A type error would
            // quote the value it found, which could be an apiKey, so a fixed phrase takes its
            // place.
            const bool plain = r.error().starts_with("missing field");
            // The index counts readable and unreadable elements alike, which is what lets
            // custom_sources_to_json restore the order. For [A, bad, B] the readable list is A, B
            // and the kept element has position 1.
            kept.push_back({i, v[i].dump(), plain ? r.error() : "a member has the wrong type"});
          }
          // The two lists are halves of one stored array and are replaced together; changing only
          // one would leave positions that belong to another list.
          s.*member = std::move(out);
          s.unreadableSources = std::move(kept);
        } else {
          if (!v.is_array()) return type_error(key.name, v, "a sequence");
          std::vector<std::string> out;
          for (const auto& e : v) {
            // Unlike a search source, a single element that is not a string fails the whole
            // record.
            auto r = read_string(key.name, e);
            if (!r) return err(std::move(r).error());
            out.push_back(std::move(*r));
          }
          s.*member = std::move(out);
        }
        return ok_unit();
      },
      key.field);
}

}  // namespace

CorvantaSettings settings_defaults() { return CorvantaSettings{}; }

// Starts from the defaults, so whatever the input leaves out keeps its default, and the first bad
// field fails the whole read. The record is local, so a half-read one never reaches the caller.
Result<CorvantaSettings> settings_from_json(const json& value) {
  CorvantaSettings s = settings_defaults();
  if (value.is_object()) {
    for (const auto& key : kKeys) {
      auto it = value.find(key.name);
      if (it == value.end()) continue;
      if (auto st = read_field(s, key, *it); !st) return err(std::move(st).error());
    }
    return s;
  }
  // A short array fills only the leading fields: [1024, 80] sets CacheSize and ReaderReadAhead and
  // leaves the other 32 at their defaults.
  if (value.is_array()) {
    if (value.size() > kKeys.size())
      return err("invalid length " + std::to_string(value.size()) +
                 ", expected struct CorvantaSettings with 34 elements");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto st = read_field(s, kKeys[i], value[i]); !st) return err(std::move(st).error());
    return s;
  }
  return err("invalid type: " + found(value) + ", expected struct CorvantaSettings");
}

Result<CorvantaSettings> settings_from_text(std::string_view text) {
  auto parsed = read_strict_json(text);
  if (!parsed) return err(std::move(parsed).error().message);
  auto settings = settings_from_json(*parsed);
  // The second parse is needed only to recover the member order of unreadable elements, so a
  // record without them returns here.
  if (!settings || settings->unreadableSources.empty()) return settings;
  // The strict reader sorts object members: unreadable elements are taken
  // again from the text with their members in stored order.
  auto read_in_order = read_ordered_json(text);
  // The settings are already valid at this point, so a failure here costs only the member order,
  // not the load.
  if (!read_in_order) return settings;
  const ordered_json& in_order = *read_in_order;
  const ordered_json* list = nullptr;
  if (in_order.is_object()) {
    if (auto it = in_order.find(std::string(kCustomSourcesKey)); it != in_order.end()) list = &*it;
  } else if (in_order.is_array()) {
    // The array form has no names, so the table supplies the index, which is 24 for customSources.
    // The comparison is by content, because one side is a string_view.
    for (std::size_t i = 0; i < kKeys.size() && i < in_order.size(); ++i)
      if (kKeys[i].name == kCustomSourcesKey) list = &in_order[i];
  }
  if (list && list->is_array())
    for (UnreadableSearchSource& u : settings->unreadableSources)
      if (u.position < list->size()) u.stored = (*list)[u.position].dump();
  return settings;
}

namespace {
// A stored element as JSON; one that cannot be read equals nothing.
json stored_json(std::string_view text) {
  auto read = read_json(text);
  return read ? std::move(*read) : json(json::value_t::discarded);
}
}  // namespace

// Pairs elements by parsed value, not by position, so an element that has moved in the list still
// finds its text. If {"url":1,"id":2} was stored, the merge turns it into {"id":2,"url":1}; the
// two are equal as JSON, so the first text is put back. An element without a match keeps the text
// it was read with.
void keep_stored_forms(CorvantaSettings& next, const CorvantaSettings& stored) {
  // Each stored element is handed out once, so two that are equal but differ in member order each
  // get their own text back.
  std::vector<bool> used(stored.unreadableSources.size(), false);
  for (UnreadableSearchSource& u : next.unreadableSources) {
    const json value = stored_json(u.stored);
    for (std::size_t i = 0; i < used.size(); ++i) {
      if (used[i] || stored_json(stored.unreadableSources[i].stored) != value) continue;
      used[i] = true;
      u.stored = stored.unreadableSources[i].stored;
      break;
    }
  }
}

ordered_json custom_source_to_json(const CustomSearchSource& source) {
  // The ordered object keeps insertion order, so the order of these assignments is the member
  // order in the stored text.
  ordered_json o = ordered_json::object();
  o["id"] = source.id;
  o["name"] = source.name;
  o["kind"] = source.kind;
  o["url"] = source.url;
  o["apiKey"] = source.apiKey ? ordered_json(*source.apiKey) : ordered_json(nullptr);
  o["enabled"] = source.enabled;
  o["origin"] = source.origin;
  return o;
}

// Merges the two lists in one pass, placing readable sources until the next kept element's
// position is reached. Readable A and B with one element kept at position 1 give A, kept, B. If
// the readable ones run out first, the kept element moves forward: with none left, position 1
// becomes index 0.
ordered_json custom_sources_to_json(const CorvantaSettings& s) {
  ordered_json a = ordered_json::array();
  std::size_t next_readable = 0;
  auto take_readable = [&] { a.push_back(custom_source_to_json(s.customSources[next_readable++])); };
  std::vector<const UnreadableSearchSource*> kept;
  for (const auto& u : s.unreadableSources) kept.push_back(&u);
  // The pass below needs ascending positions. Pointers are sorted because the record is const, and
  // equal positions keep their list order.
  std::stable_sort(kept.begin(), kept.end(), [](auto* x, auto* y) { return x->position < y->position; });
  for (const UnreadableSearchSource* u : kept) {
    while (a.size() < u->position && next_readable < s.customSources.size()) take_readable();
    if (auto element = read_ordered_json(u->stored)) a.push_back(std::move(*element));
  }
  while (next_readable < s.customSources.size()) take_readable();
  return a;
}

ordered_json settings_to_json(const CorvantaSettings& s) {
  ordered_json o = ordered_json::object();
  for (const auto& key : kKeys) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<T, std::vector<CustomSearchSource>>) {
            // This field cannot be copied like the others: the unreadable elements live in a
            // separate member and would be lost on the next save if they were not merged in here.
            o[key.name] = custom_sources_to_json(s);
          } else {
            o[key.name] = s.*member;
          }
        },
        key.field);
  }
  return o;
}

// The -1 puts everything on one line without indentation, and false leaves non-ASCII characters
// unescaped.
std::string settings_to_text(const CorvantaSettings& settings) {
  // Invalid UTF-8 in a stored text is replaced rather than failing the save.
  return settings_to_json(settings).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace corvanta
