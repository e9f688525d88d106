/*
 * Turns a request's raw query into optional fields and turns search hits into Torznab answers,
 * either as RSS text or as one JSON object per hit. The feed is built by string concatenation, so
 * hit text passes through xml_escape before it is appended, while numbers and fixed markup go in
 * as they are. The JSON side copies the values unescaped and leaves quoting to the JSON library.
 * Nothing here keeps state between calls except the capabilities text, which is built once.
 */
#include "search/torznab_feed.hpp"

#include "lib/percent.hpp"
#include "lib/white_space.hpp"

namespace corvanta::search {
namespace {

bool xml_char_allowed(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Decodes one well-formed UTF-8 sequence at `i`; its length, or 0 when the
// bytes there are ill-formed.
std::size_t utf8_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length; a continuation byte or any other impossible lead gives
  // 0. The two bytes C3 A9 give length 2, payload 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (!is_valid_utf8(s.substr(i, len))) return 0;
  cp = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

TorznabQuery parse_torznab_query(std::optional<std::string_view> raw) {
  TorznabQuery out;
  if (!raw) return out;
  // When a name occurs twice the last value wins, and a name that does not occur leaves its field
  // empty. Names are compared case-sensitively.
  for (auto& [name, value] : form_pairs(*raw)) {
    if (name == "query") out.query = std::move(value);
    else if (name == "q") out.q = std::move(value);
    else if (name == "t") out.t = std::move(value);
    else if (name == "source") out.source = std::move(value);
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_at(text, i, cp);
    // Only one byte is skipped, not a guessed length, so decoding picks up again at the next good
    // sequence: "a", 0xFF, "b" comes out as "ab".
    if (len == 0) {
      ++i;
      continue;
    }
    if (xml_char_allowed(cp)) {
      switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.append(text.substr(i, len));
      }
    }
    // This advance is outside the check above, so a decoded but forbidden character, such as
    // U+0001, is stepped over without output.
    i += len;
  }
  return out;
}

const std::string& torznab_caps_document() {
  static const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<caps>\n"
      "  <server title=\"corvanta\" />\n"
      "  <limits max=\"200\" default=\"50\" />\n"
      "  <searching>\n"
      "    <search available=\"yes\" supportedParams=\"q\" />\n"
      "    <movie-search available=\"yes\" supportedParams=\"q\" />\n"
      "    <tv-search available=\"yes\" supportedParams=\"q\" />\n"
      "  </searching>\n"
      "  <categories>\n"
      "    <category id=\"2000\" name=\"Movies\" />\n"
      "    <category id=\"5000\" name=\"TV\" />\n"
      "  </categories>\n"
      "</caps>\n";
  return doc;
}

std::string render_torznab_rss(const HitList& hits) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:torznab=\"http://torznab.com/schemas/2015/feed\">\n"
      "  <channel>\n"
      "    <title>corvanta</title>\n";
  // Appends the value as given; a caller passing free text must escape it first.
  auto attr = [&out](std::string_view name, const std::string& value) {
    out += "      <torznab:attr name=\"";
    out += name;
    out += "\" value=\"" + value + "\" />\n";
  };
  for (const SearchReleaseHit& hit : hits) {
    // The magnet wins over the link here, the reverse of to_torznab_json_hit. The text is escaped
    // once and then reused as element content and as an attribute value.
    const std::string link = hit.magnet ? xml_escape(*hit.magnet) : hit.link ? xml_escape(*hit.link) : std::string();
    const std::string size = std::to_string(hit.size);
    out += "    <item>\n";
    out += "      <title>" + xml_escape(hit.title) + "</title>\n";
    // A hit with neither address still gets its item, without link, guid and enclosure.
    if (!link.empty()) {
      out += "      <link>" + link + "</link>\n";
      out += "      <guid>" + link + "</guid>\n";
      out += "      <enclosure url=\"" + link + "\" length=\"" + size + "\" type=\"application/x-bittorrent\" />\n";
    }
    out += "      <size>" + size + "</size>\n";
    attr("seeders", std::to_string(hit.seeders));
    attr("peers", std::to_string(hit.peers));
    if (hit.infoHash) attr("infohash", xml_escape(*hit.infoHash));
    if (hit.magnet) attr("magneturl", xml_escape(*hit.magnet));
    out += "    </item>\n";
  }
  out += "  </channel>\n</rss>\n";
  return out;
}

// The ordered JSON type keeps the keys in the order they are assigned. Missing optional values
// become empty strings rather than null, so every key is present in each hit.
nlohmann::ordered_json to_torznab_json_hit(const SearchReleaseHit& hit) {
  nlohmann::ordered_json j;
  j["Title"] = hit.title;
  j["Name"] = hit.title;
  j["Link"] = hit.link ? *hit.link : hit.magnet ? *hit.magnet : std::string();
  j["Magnet"] = hit.magnet.value_or("");
  j["Hash"] = hit.infoHash.value_or("");
  j["Size"] = hit.size;
  j["Seed"] = hit.seeders;
  j["Peer"] = hit.peers;
  j["Tracker"] = hit.tracker.value_or("");
  j["Categories"] = "";
  return j;
}

}  // namespace corvanta::search
