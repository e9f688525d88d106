/*
 * Turns a record into JSON text and back. record_json() writes the keys in a fixed order, leaves
 * out empty optional ones and escapes the finished text. parse_record_json() reads key by key
 * through read_int() and read_text(), which take null as zero or empty, and accepts the result
 * only when it names the expected hash.
 */
#include <limits>

#include <nlohmann/json.hpp>

#include "links/base64.hpp"
#include "records/record_store.hpp"
#include "util/text.hpp"

namespace cv::engine {
namespace {

// Keeps a record safe to embed in HTML or script text.
std::string escape_html_unsafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Both separators take three bytes; the loop's own step skips the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool read_int(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return true;
  }
  // Tested first because is_number_integer() is also true for unsigned values.
  // 9223372036854775808, one past the int64 maximum, is refused here instead of turning negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  // Fractions land here, and so does 1.0, which is parsed as a float.
  return false;
}

bool read_text(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

std::string record_json(const EngineRecord& r) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["hash"] = r.hash;
  doc["title"] = r.title;
  doc["added"] = r.added;
  if (!r.magnet.empty()) doc["magnet"] = r.magnet;
  // Raw torrent bytes are not valid UTF-8 in general, so they travel as base64.
  if (!r.torrent.empty()) doc["torrent"] = base64_encode(r.torrent);
  if (r.dropped != 0) doc["dropped"] = r.dropped;
  // The replace handler keeps dump() from throwing on bad UTF-8 in a title or magnet.
  return escape_html_unsafe(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

RecordRead parse_record_json(std::string_view text, std::string_view hash, EngineRecord& out) {
  out = EngineRecord{};
  // With exceptions off, a syntax error gives a discarded value.
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return RecordRead::invalid;
  if (!doc.is_null()) {
    if (!doc.is_object()) return RecordRead::invalid;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Key case is ignored, and unknown keys are skipped without failing the record.
      const std::string key = to_lower_ascii(it.key());
      const auto& v = it.value();
      bool good = true;
      if (key == "hash") good = read_text(v, out.hash);
      else if (key == "title") good = read_text(v, out.title);
      else if (key == "magnet") good = read_text(v, out.magnet);
      else if (key == "added") good = read_int(v, out.added);
      else if (key == "dropped") good = read_int(v, out.dropped);
      else if (key == "torrent") {
        std::string b64;
        good = read_text(v, b64);
        if (good) {
          auto bytes = base64_decode(b64);
          good = bytes.has_value();
          if (good) out.torrent = std::move(*bytes);
        }
      }
      if (!good) return RecordRead::invalid;
    }
  }
  // Also stops a null document or one without a hash, as both leave out.hash empty. On failure out
  // may be partly filled.
  if (out.hash != hash || !is_record_hash(out.hash)) return RecordRead::invalid;
  return RecordRead::ok;
}

}  // namespace cv::engine
