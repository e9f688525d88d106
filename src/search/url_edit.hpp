#pragma once
// Editing URLs through libcurl's URL API: the path, the query and the
// serialised form, so that nothing is glued together by hand.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::search {

class EditableUrl {
 public:
  // An absolute http or https URL (scheme and host lower-cased); none when
  // it does not parse or has another scheme.
  static std::optional<EditableUrl> parse(std::string_view text);
  // Any scheme libcurl can parse, lower-cased likewise; the scheme is
  // reported by scheme().
  static std::optional<EditableUrl> parse_any_scheme(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  std::string host() const;
  std::string path() const;
  void set_path(const std::string& path);
  // The query without "?", when the URL has one.
  std::optional<std::string> query() const;
  void clear_query_and_fragment();
  void clear_fragment();
  // The serialised URL; a default port is left out.
  std::string text() const;

 private:
  struct Free {
    void operator()(void* h) const;
  };
  std::unique_ptr<void, Free> handle_;
  std::string scheme_;
};

// The prefix "http://" unless the text starts with http:// or https://
// (ASCII case ignored).
std::string with_http_scheme(std::string_view text);
bool is_http_url(std::string_view text);

// Trailing "/" characters removed.
std::string strip_trailing_slashes(std::string text);

}  // namespace corvanta::search
