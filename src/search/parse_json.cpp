// The Jackett and Prowlarr JSON readers: lenient about key names and value
// types, strict about the document's outer shape.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"
#include "lib/white_space.hpp"
#include "search/parse.hpp"

namespace corvanta::search {
namespace {

using Json = nlohmann::json;
using Keys = std::initializer_list<const char*>;

// Drops the reason for a JSON fault: both callers turn every failure into ParseFailed.
std::optional<Json> parse_body(std::string_view body) {
  auto doc = read_json(body);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The order of the keys is the order of preference. A key that is missing, not a string or blank
// passes the turn to the next, so a returned text is never empty.
std::optional<std::string> first_text_field(const Json& object, Keys keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    const std::string_view trimmed = trim_white_space(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Takes the first key with a usable value and gives 0 if there is none. A stored 0 is usable and
// ends the search, while a negative number, an unreadable string or another type moves on to the
// next key.
std::uint64_t first_number_field(const Json& object, Keys keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    // Must come before the signed test, which in nlohmann::json is true for unsigned numbers as
    // well; read as signed, values above the int64 range would be lost.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
      const auto v = it->get<std::int64_t>();
      if (v >= 0) return static_cast<std::uint64_t>(v);
      continue;
    }
    if (it->is_number_float()) {
      const double v = it->get<double>();
      if (!std::isfinite(v) || v < 0) continue;
      // The constant is 2^64 as a double, so anything that would not fit the cast is clamped.
      // Smaller fractions are cut: 12.9 becomes 12.
      if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(v);
    }
    if (it->is_string()) {
      if (auto n = parse_unsigned(it->get_ref<const std::string&>())) return *n;
    }
  }
  return 0;
}

// The lists refer to arrays they do not own. For the two constants below those arrays live as long
// as the program; a CommonKeys built elsewhere must not outlive its lists.
struct CommonKeys {
  Keys title, magnet, link, hash, size, seeders, peers, tracker;
};

// "Peers" comes before the leecher names here, the reverse of kProwlarr, so where an answer has
// both, hit.peers is filled from different fields.
const CommonKeys kJackett{{"Title", "title"},
                          {"MagnetUri", "magnetUri", "magnet"},
                          {"Link", "link"},
                          {"InfoHash", "infoHash", "hash"},
                          {"Size", "size"},
                          {"Seeders", "seeders"},
                          {"Peers", "peers", "Leechers", "leechers"},
                          {"Tracker", "tracker", "TrackerId"}};

const CommonKeys kProwlarr{{"title", "Title"},
                           {"magnetUrl", "MagnetUrl", "magnet"},
                           {"downloadUrl", "DownloadUrl"},
                           {"infoHash", "InfoHash", "hash"},
                           {"size", "Size"},
                           {"seeders", "Seeders"},
                           {"leechers", "Leechers", "peers", "Peers"},
                           {"indexer", "Indexer", "tracker"}};

// The fields both readers share; none when the element is passed over.
std::optional<SearchReleaseHit> common_hit(const Json& e, const CommonKeys& keys, bool guid_link) {
  // An element without a title is dropped, which keeps the promise that a hit's title is never
  // empty.
  auto title = first_text_field(e, keys.title);
  if (!title) return std::nullopt;
  SearchReleaseHit hit;
  hit.title = std::move(*title);
  hit.magnet = first_text_field(e, keys.magnet);
  hit.link = first_text_field(e, keys.link);
  // Only the Prowlarr reader asks for this. The guid is taken just when it is a magnet, since it
  // may as well be a mere identifier or a web page.
  if (!hit.link && guid_link) {
    auto guid = e.find("guid");
    if (guid != e.end() && guid->is_string()) {
      const std::string_view g = trim_white_space(guid->get_ref<const std::string&>());
      if (g.starts_with("magnet:")) hit.link = std::string(g);
    }
  }
  // The hash field is trusted first, then the magnet, then the link. The link step also covers a
  // magnet taken from the guid above.
  hit.infoHash = extract_info_hash(first_text_field(e, keys.hash));
  if (!hit.infoHash) hit.infoHash = extract_info_hash(hit.magnet);
  if (!hit.infoHash) hit.infoHash = extract_info_hash(hit.link);
  // With neither magnet, link nor hash there is nothing to download by, so the element is passed
  // over.
  if (!hit.magnet && !hit.link && !hit.infoHash) return std::nullopt;
  hit.size = first_number_field(e, keys.size);
  hit.seeders = first_number_field(e, keys.seeders);
  hit.peers = first_number_field(e, keys.peers);
  hit.tracker = first_text_field(e, keys.tracker);
  return hit;
}

// Carries the size taken from the name back to the caller instead of writing it into the hit,
// because it may only stand in for a missing "Size".
struct JackettInfo {
  std::optional<std::uint64_t> size;
};

// Writes quality, dynamic range and voices straight into the hit. Each field is optional, and one
// of the wrong type is ignored without dropping the hit.
JackettInfo read_jackett_info(const Json& info, SearchReleaseHit& hit) {
  JackettInfo out;
  if (auto q = info.find("quality"); q != info.end()) {
    // The quality may be a number or a string of digits: 1080 and "1080" both end as 1080.
    // Negative numbers and fractions leave it unset.
    std::optional<std::uint64_t> v;
    if (q->is_number_unsigned()) v = q->get<std::uint64_t>();
    else if (q->is_number_integer() && q->get<std::int64_t>() >= 0) v = static_cast<std::uint64_t>(q->get<std::int64_t>());
    else if (q->is_string()) v = parse_unsigned(q->get_ref<const std::string&>());
    if (v) hit.quality = quality_class(*v);
  }
  if (auto vt = info.find("videotype"); vt != info.end() && vt->is_string())
    hit.dynamicRange = dynamic_range_of(vt->get_ref<const std::string&>());
  if (auto voices = info.find("voices"); voices != info.end() && voices->is_array()) {
    std::vector<std::string> kept;
    for (const Json& v : *voices) {
      // The limit counts names kept, so blanks, repeats and non-strings use up none of the 16
      // places. The first spelling of a name stays, in the order of the answer.
      if (kept.size() == 16) break;
      if (!v.is_string()) continue;
      std::string name(trim_white_space(v.get_ref<const std::string&>()));
      if (name.empty() || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
      kept.push_back(std::move(name));
    }
    // An empty list is not stored: voices stays unset when no name was usable.
    if (!kept.empty()) hit.voices = std::move(kept);
  }
  if (auto sn = info.find("sizeName"); sn != info.end() && sn->is_string()) {
    const std::string_view name = trim_white_space(sn->get_ref<const std::string&>());
    if (!name.empty()) out.size = size_from_name(name);
  }
  return out;
}

}  // namespace

// The outer shape tells the flavours apart: anything but an object with a results array fails. An
// empty array is a success without hits.
Result<HitList, ParseFailed> parse_jackett(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc || !doc->is_object()) return err(ParseFailed{});
  auto results = doc->find("Results");
  // The lower-case name is tried only if "Results" is absent, not if it has the wrong type.
  if (results == doc->end()) results = doc->find("results");
  if (results == doc->end() || !results->is_array()) return err(ParseFailed{});
  HitList hits;
  for (const Json& e : *results) {
    // Counts hits kept, so passed-over elements do not use up the limit.
    if (hits.size() == kMaxItemsPerAnswer) break;
    if (!e.is_object()) continue;
    auto hit = common_hit(e, kJackett, false);
    if (!hit) continue;
    std::optional<std::uint64_t> named_size;
    if (auto info = e.find("info"); info != e.end() && info->is_object())
      named_size = read_jackett_info(*info, *hit).size;
    // The size is taken from the first that has it: the "Size" field, the name in "info", the
    // magnet's "xl". A size from the name is never 0, as size_from_name refuses that, and a final
    // 0 means unknown.
    if (hit->size == 0) hit->size = named_size ? *named_size : magnet_exact_length(hit->magnet).value_or(0);
    hits.push_back(std::move(*hit));
  }
  return hits;
}

// Expects an array at the top, so an object, as Jackett sends, fails at once. Elements that are no
// objects or give no hit are skipped.
Result<HitList, ParseFailed> parse_prowlarr(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc || !doc->is_array()) return err(ParseFailed{});
  HitList hits;
  for (const Json& e : *doc) {
    if (hits.size() == kMaxItemsPerAnswer) break;
    if (!e.is_object()) continue;
    auto hit = common_hit(e, kProwlarr, true);
    if (!hit) continue;
    // There is no "info" block to consult here, so the magnet's length is the only substitute for
    // a missing size.
    if (hit->size == 0) hit->size = magnet_exact_length(hit->magnet).value_or(0);
    hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace corvanta::search
