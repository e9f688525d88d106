/*
 * Splits a multipart body held in memory into parts. multipart_boundary takes the boundary from
 * the Content-Type, and MultipartReader then searches the body for CRLF, two dashes and that
 * boundary. The Content-Type and each part's Content-Disposition go through the same header
 * parser. Between calls the reader's position rests on the dashes of the next delimiter line, so
 * next() can simply be repeated until it gives none or an error, and both of those outcomes stick.
 */
#include "legacy_api/multipart_form.hpp"

#include <utility>

#include "lib/white_space.hpp"

namespace corvanta::legacy_api {
namespace {

constexpr std::size_t kMaxBoundary = 70;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: "A" (0x41) becomes "a" (0x61), while "[" (0x5B)
  // becomes "{" (0x7B), past "z".
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The characters a boundary may hold; a space only inside, never last.
bool is_boundary_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// A header value of the form  type *( ";" name "=" ( token / quoted-string ) ).
struct HeaderValue {
  std::string type;  // lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
  // The first of several equal names wins. The pointer is good only while this HeaderValue lives,
  // and `name` must be given in lower case.
  const std::string* param(std::string_view name) const {
    for (const auto& [n, v] : params)
      if (n == name) return &v;
    return nullptr;
  }
};

// None means malformed. For example, form-data; name="a\"b" gives the type form-data and a name of
// a"b.
std::optional<HeaderValue> parse_header_value(std::string_view v) {
  HeaderValue out;
  std::size_t i = v.find(';');
  out.type = ascii_lower(trim_ascii(v.substr(0, i), kHttpOws));
  if (i == std::string_view::npos) return out;
  const std::size_t n = v.size();
  auto skip_ows = [&] {
    while (i < n && is_ows(v[i])) ++i;
  };
  while (i < n) {
    // Each pass must begin at a ";", so stray text after a value, as in name="a"b, is refused
    // here.
    if (v[i] != ';') return std::nullopt;
    ++i;
    skip_ows();
    if (i == n) break;  // a trailing ";" is harmless
    const std::size_t name_at = i;
    while (i < n && is_token_char(v[i])) ++i;
    if (i == name_at) return std::nullopt;
    std::string name = ascii_lower(v.substr(name_at, i - name_at));
    skip_ows();
    if (i == n || v[i] != '=') return std::nullopt;
    ++i;
    skip_ows();
    std::string value;
    if (i < n && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = v[i];
        // A backslash stands for the character after it, so an escaped quote does not end the
        // string. One at the very end has nothing to escape and is kept, but the string is then
        // unclosed and refused.
        if (c == '\\' && i + 1 < n) {
          value += v[i + 1];
          i += 2;
        } else if (c == '"') {
          ++i;
          closed = true;
          break;
        } else {
          value += c;
          ++i;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // An unquoted value may be empty or hold characters outside the token set;
      // multipart_boundary checks its own value for that.
      const std::size_t at = i;
      while (i < n && v[i] != ';' && !is_ows(v[i])) ++i;
      value.assign(v.substr(at, i - at));
    }
    skip_ows();
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

ApiError malformed(std::string_view what) {
  return api_bad_request("Malformed multipart body: " + std::string(what));
}

}  // namespace

Result<std::string, ApiError> multipart_boundary(std::string_view content_type) {
  auto parsed = parse_header_value(content_type);
  if (!parsed || parsed->type != "multipart/form-data")
    return err(api_bad_request("Expected a multipart/form-data request body"));
  const std::string* boundary = parsed->param("boundary");
  // A final space is refused because blanks may follow the boundary on its line, and the two could
  // not be told apart.
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary ||
      boundary->back() == ' ')
    return err(api_bad_request("Invalid multipart boundary"));
  for (char c : *boundary)
    if (!is_boundary_char(c)) return err(api_bad_request("Invalid multipart boundary"));
  return *boundary;
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary,
                                 MultipartLimits limits)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)), limits_(limits) {
  // kmp_[i] is the length of the longest proper prefix of the delimiter that also ends at i. A
  // boundary accepted by multipart_boundary holds no CR, so the leading CR never recurs and all
  // entries are 0; other boundaries need the table.
  kmp_.assign(delimiter_.size(), 0);
  for (std::size_t i = 1, k = 0; i < delimiter_.size(); ++i) {
    while (k > 0 && delimiter_[i] != delimiter_[k]) k = kmp_[k - 1];
    if (delimiter_[i] == delimiter_[k]) ++k;
    kmp_[i] = k;
  }
}

// Gives the offset of the delimiter's CR. On a mismatch only k falls back, never i, which keeps
// the search linear. With a delimiter of 6 bytes whose last byte matches at i = 15, the result is
// 10.
std::size_t MultipartReader::find_delimiter(std::size_t from) const {
  const std::size_t m = delimiter_.size();
  for (std::size_t i = from, k = 0; i < body_.size(); ++i) {
    while (k > 0 && body_[i] != delimiter_[k]) k = kmp_[k - 1];
    if (body_[i] == delimiter_[k]) ++k;
    if (k == m) return i + 1 - m;
  }
  return std::string_view::npos;
}

// Keeps the error, so that next() repeats it instead of resuming from a half-read position.
Result<std::optional<MultipartPart>, ApiError> MultipartReader::fail(std::string what) {
  error_ = malformed(what);
  return err(*error_);
}

Result<std::optional<MultipartPart>, ApiError> MultipartReader::next() {
  if (error_) return err(*error_);
  if (done_) return std::optional<MultipartPart>{};
  // The delimiter without its CRLF, because the first boundary may stand at offset 0 with no line
  // before it.
  const std::string_view dash_boundary = std::string_view(delimiter_).substr(2);
  if (!started_) {
    started_ = true;
    if (!body_.starts_with(dash_boundary)) {
      // Anything before the first delimiter is a preamble.
      const std::size_t at = find_delimiter(0);
      if (at == std::string_view::npos) return fail("missing the opening boundary");
      // Steps over the CRLF onto the dashes, the position that the code below and later calls
      // expect.
      pos_ = at + 2;
    }
  }

  // pos_ marks a full match, so p is at most the body's size and the substr below cannot throw.
  std::size_t p = pos_ + dash_boundary.size();
  if (body_.substr(p, 2) == "--") {
    done_ = true;  // the closing delimiter; an epilogue is ignored
    return std::optional<MultipartPart>{};
  }
  while (p < body_.size() && is_ows(body_[p])) ++p;
  if (p >= body_.size()) return fail("truncated after a boundary");
  // This also refuses a line that only begins with the boundary, such as "--abc" when the boundary
  // is "ab".
  if (body_.substr(p, 2) != "\r\n") return fail("boundary line not ended by CRLF");
  p += 2;
  if (++parts_ > limits_.max_parts) return fail("too many parts");

  MultipartPart part;
  std::size_t lines = 0;
  std::size_t block = 0;
  for (;;) {
    // The two extra bytes leave room for the CRLF of a line of exactly the longest length: 8192
    // gives a window of 8194. The window also bounds the search for a line end.
    const std::string_view window = body_.substr(p, limits_.max_header_line + 2);
    const std::size_t end = window.find("\r\n");
    if (end == std::string_view::npos) {
      // A window that reaches the end of the body means the data ran out; otherwise the line is
      // longer than allowed.
      if (p + window.size() >= body_.size()) return fail("truncated part headers");
      return fail("part header line too long");
    }
    // An empty line ends the headers, and the content starts right after it.
    if (end == 0) {
      p += 2;
      break;
    }
    if (++lines > limits_.max_header_lines) return fail("too many part header lines");
    block += end;
    if (block > limits_.max_header_block) return fail("part headers too long");
    const std::string_view line = window.substr(0, end);
    p += end + 2;

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("part header without a name");
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!is_token_char(c)) return fail("part header without a name");
    // Other headers still count towards the limits and must have a valid name, but their values
    // are not used.
    if (ascii_lower(name) != "content-disposition") continue;
    auto disposition = parse_header_value(line.substr(colon + 1));
    if (!disposition) return fail("invalid Content-Disposition");
    // Only form-data parts carry a field name.
    if (disposition->type != "form-data") continue;
    // If the header is repeated, a later name or filename replaces the earlier one.
    if (const std::string* n = disposition->param("name")) part.name = *n;
    if (const std::string* f = disposition->param("filename")) part.filename = *f;
  }

  const std::size_t end = find_delimiter(p);
  if (end == std::string_view::npos) return fail("missing the closing boundary");
  // The CRLF before the boundary belongs to the delimiter, not to the content. With p = 100 and
  // three bytes of content, end is 103 and pos_ becomes 105.
  part.content = body_.substr(p, end - p);
  pos_ = end + 2;
  return std::optional<MultipartPart>(std::move(part));
}

}  // namespace corvanta::legacy_api
