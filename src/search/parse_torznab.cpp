// The Torznab feed reader on expat. Documents that declare entities are
// refused outright (no expansion, no external fetches); text is kept up to a
// bound per element and items up to a bound per answer.
#include <expat.h>

#include <limits>
#include <memory>

#include "lib/white_space.hpp"
#include "search/parse.hpp"

namespace corvanta::search {
namespace {

// Raw values of one item, gathered in whatever order its elements come; the choice between them
// waits for finish_item. An empty string or a zero means the feed gave none.
struct ItemBuilder {
  std::string title, link, guid, enclosure_url;
  std::optional<std::string> infohash, magneturl, indexer;
  std::uint64_t enclosure_length = 0, size = 0, seeders = 0, peers = 0;
};

// The local name (after any prefix), lower-cased.
std::string local_name(const XML_Char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  if (colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return ascii_lower(n);
}

// Cuts at a character boundary at or below the limit.
void append_capped(std::string& held, std::string_view more) {
  if (held.size() >= kMaxElementText) return;
  const std::size_t room = kMaxElementText - held.size();
  if (more.size() <= room) {
    held.append(more);
    return;
  }
  // more[cut] is the first byte left out. While it is a continuation byte, the cut would split a
  // character, so it moves back. With room 4 and the bytes 61 62 63 E2 82 AC, more[4] is 82, so
  // cut drops to 3 and the three letters are kept.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(more[cut]) & 0xC0) == 0x80) --cut;
  held.append(more.substr(0, cut));
}

// Parser state shared by the expat callbacks, which get it back through the user-data pointer.
// Text is collected from one tag to the next and handed to flush_text at the next start or end
// tag, while current still names the element it belongs to. Outside an item neither text nor
// attributes are kept.
struct Reader {
  XML_Parser parser = nullptr;
  std::string_view body;
  std::string current;
  bool inside_item = false;
  bool recognised = false;
  bool refused = false;   // an entity declaration or external entity
  bool full = false;      // the item bound was reached
  bool self_closing = false;  // the last start tag was "<x ... />"
  std::string text;       // character data since the last tag
  ItemBuilder item;
  HitList hits;

  // Aborts for good (XML_FALSE means not resumable), which makes XML_Parse report an error. The
  // flag set first tells parse_torznab whether that error means a refused document or just enough
  // items.
  void stop(bool refuse) {
    if (refuse) refused = true;
    else full = true;
    XML_StopParser(parser, XML_FALSE);
  }

  void flush_text() {
    if (text.empty()) return;
    const std::string value(trim_white_space(text));
    text.clear();
    if (!inside_item || value.empty()) return;
    if (current == "title") item.title = value;
    else if (current == "link") item.link = value;
    else if (current == "guid") item.guid = value;
    else if (current == "size") {
      // An element size fills in only where none is set, while read_attributes overwrites, so a
      // nonzero size attr wins in either order: 700 here and 800 there give 800.
      if (item.size == 0)
        if (auto n = parse_unsigned(value)) item.size = *n;
    } else if (current == "jackettindexer" || current == "indexer") {
      if (!item.indexer) item.indexer = value;
    }
  }

  void read_attributes(const std::string& name, const XML_Char** attrs) {
    if (name == "enclosure") {
      for (int i = 0; attrs[i]; i += 2) {
        const std::string key = ascii_lower(attrs[i]);
        const std::string_view value = trim_white_space(attrs[i + 1]);
        if (key == "url") item.enclosure_url = std::string(value);
        else if (key == "length")
          if (auto n = parse_unsigned(value)) item.enclosure_length = *n;
      }
    } else if (name == "attr") {
      std::string attr_name, attr_value;
      for (int i = 0; attrs[i]; i += 2) {
        const std::string key = ascii_lower(attrs[i]);
        if (key == "name") attr_name = ascii_lower(trim_white_space(attrs[i + 1]));
        else if (key == "value") attr_value = std::string(trim_white_space(attrs[i + 1]));
      }
      const auto number = parse_unsigned(attr_value);
      if (attr_name == "seeders") {
        if (number) item.seeders = *number;
      } else if (attr_name == "peers" || attr_name == "leechers") {
        if (number) item.peers = *number;
      } else if (attr_name == "size") {
        if (number) item.size = *number;
      } else if (attr_name == "infohash") {
        if (auto hash = extract_info_hash(std::string_view(attr_value))) item.infohash = std::move(hash);
      } else if (attr_name == "magneturl") {
        if (!attr_value.empty()) item.magneturl = attr_value;
      }
    }
  }

  void finish_item() {
    SearchReleaseHit hit;
    hit.title = std::string(trim_white_space(item.title));
    if (hit.title.empty()) return;
    hit.magnet = item.magneturl;
    // Order decides: the first http or https address becomes the link, and a magnet found here is
    // used only when the magneturl attribute gave none. With a magnet in link and an https address
    // in the enclosure, the hit gets both.
    for (const std::string* candidate : {&item.link, &item.enclosure_url, &item.guid}) {
      const std::string_view v = trim_white_space(*candidate);
      if (v.empty()) continue;
      if (ascii_lower(v.substr(0, 7)) == "magnet:") {
        if (!hit.magnet) hit.magnet = std::string(v);
      } else if (!hit.link && (v.starts_with("http://") || v.starts_with("https://"))) {
        hit.link = std::string(v);
      }
    }
    hit.infoHash = item.infohash;
    if (!hit.infoHash) hit.infoHash = extract_info_hash(hit.magnet);
    if (!hit.infoHash) hit.infoHash = extract_info_hash(std::string_view(item.guid));
    if (!hit.infoHash) hit.infoHash = extract_info_hash(std::string_view(item.link));
    if (!hit.magnet && !hit.link && !hit.infoHash) return;
    hit.size = item.size;
    // Zero stands for unknown, so each step falls back to the next: stated size, enclosure length,
    // the magnet's own length, and 0 if all are missing.
    if (hit.size == 0) hit.size = item.enclosure_length;
    if (hit.size == 0) hit.size = magnet_exact_length(hit.magnet).value_or(0);
    hit.tracker = item.indexer;
    hit.seeders = item.seeders;
    hit.peers = item.peers;
    hits.push_back(std::move(hit));
    // At most one hit is added per call, so the count cannot jump past the bound and equality is
    // enough.
    if (hits.size() == kMaxItemsPerAnswer) stop(false);
  }

  // The raw text of the tag being reported ends with "/>".
  bool tag_is_self_closing() const {
    // Expat reports where the tag lies in its input. That offset fits body only because
    // parse_torznab hands over the whole body in a single XML_Parse call. A 4-byte tag at offset
    // 10 is checked at 10 + 4 - 2 = 12, its last two bytes.
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    const int count = XML_GetCurrentByteCount(parser);
    if (at < 0 || count < 2 || static_cast<std::size_t>(at) + count > body.size()) return false;
    return body.substr(static_cast<std::size_t>(at) + count - 2, 2) == "/>";
  }

  static void on_start(void* data, const XML_Char* raw, const XML_Char** attrs) {
    auto& r = *static_cast<Reader*>(data);
    // Runs before current or inside_item changes, since the pending text belongs to what came
    // before this tag.
    r.flush_text();
    const std::string name = local_name(raw);
    r.self_closing = r.tag_is_self_closing();
    if (name == "rss" || name == "caps" || name == "feed") r.recognised = true;
    // No text can follow inside such a tag, so its attributes are read and current stays with the
    // enclosing element. An empty item opens nothing.
    if (r.self_closing) {
      if (r.inside_item) r.read_attributes(name, attrs);
      return;
    }
    if (name == "item") {
      r.inside_item = true;
      r.item = ItemBuilder{};
    } else if (r.inside_item) {
      r.read_attributes(name, attrs);
      r.current = name;
    }
  }

  static void on_end(void* data, const XML_Char* raw) {
    auto& r = *static_cast<Reader*>(data);
    r.flush_text();
    // A self-closing tag has no end tag of its own.
    if (r.self_closing) {
      // Expat still calls this handler for it, right after on_start. Going on would clear current,
      // which names the enclosing element.
      r.self_closing = false;
      return;
    }
    if (local_name(raw) == "item" && r.inside_item) {
      r.finish_item();
      r.inside_item = false;
    }
    r.current.clear();
  }

  static void on_text(void* data, const XML_Char* s, int len) {
    auto& r = *static_cast<Reader*>(data);
    if (r.inside_item) append_capped(r.text, std::string_view(s, static_cast<std::size_t>(len)));
  }

  static void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(data)->stop(true);
  }

  // An external document type or an entity that was not declared here
  // would need something from outside: the document is refused.
  static void on_doctype(void* data, const XML_Char*, const XML_Char* sysid, const XML_Char* pubid, int) {
    if (sysid || pubid) static_cast<Reader*>(data)->stop(true);
  }

  static void on_skipped_entity(void* data, const XML_Char*, int) { static_cast<Reader*>(data)->stop(true); }

  static int on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                const XML_Char*) {
    // This value makes XML_Parse fail, so parse_torznab refuses the document by its status,
    // without the refused flag.
    return XML_STATUS_ERROR;
  }
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

Result<HitList, ParseFailed> parse_torznab(std::string_view body) {
  if (!is_valid_utf8(body) || !trim_white_space(body).starts_with("<")) return err(ParseFailed{});
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return err(ParseFailed{});
  // Naming the encoding here overrides whatever the XML declaration says, in line with the UTF-8
  // check above.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return err(ParseFailed{});
  Reader reader;
  reader.parser = parser.get();
  reader.body = body;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &Reader::on_start, &Reader::on_end);
  XML_SetCharacterDataHandler(parser.get(), &Reader::on_text);
  XML_SetEntityDeclHandler(parser.get(), &Reader::on_entity_decl);
  XML_SetExternalEntityRefHandler(parser.get(), &Reader::on_external_entity);
  XML_SetStartDoctypeDeclHandler(parser.get(), &Reader::on_doctype);
  XML_SetSkippedEntityHandler(parser.get(), &Reader::on_skipped_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const auto status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  if (reader.refused) return err(ParseFailed{});
  // Reaching the item bound also ends in an error status, but the hits gathered so far are the
  // answer. The rest of the body is then left unread.
  if (status != XML_STATUS_OK && !reader.full) return err(ParseFailed{});
  // Well-formed XML of some other kind fails, while a feed without items gives an empty list.
  if (!reader.recognised) return err(ParseFailed{});
  return std::move(reader.hits);
}

}  // namespace corvanta::search
