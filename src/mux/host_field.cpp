/*
 * Checks and compares the host-and-port text that names a request's target. Both public functions
 * go through split, which cuts a value into host and port views and refuses bad syntax; the views
 * point into the caller's string, so nothing is copied. same_authority then compares hosts without
 * case and falls back to numeric ports when the port texts differ.
 */
#include "mux/host_field.hpp"

#include <cctype>
#include <cstdint>

#include "lib/ip_text.hpp"

namespace corvanta::mux {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Empty text passes, which is what lets a value without a host through split.
bool is_reg_name(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it: with "%4" at the end only two characters
      // remain, so it fails before s[i + 2] is read.
      if (s.size() - i < 3 || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return false;
    }
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ip_future(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && is_hex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i)
    if (!is_unreserved(s[i]) && !is_sub_delim(s[i]) && s[i] != ':') return false;
  return true;
}

bool is_port(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Authority {
  std::string_view host;
  std::string_view port;  // without its colon; empty when none
};

// Host and port of a value, none when it is not uri-host [":" port].
bool split(std::string_view value, Authority& out) {
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8443" close is 4, so literal is "::1", host keeps its brackets and rest is
    // ":8443".
    const std::string_view literal = value.substr(1, close - 1);
    if (!parse_ipv6(literal) && !is_ip_future(literal)) return false;
    out.host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else {
    // Only a bracketed host may hold colons: "a:1:2" gives rest ":1:2", and is_port then refuses
    // the second colon.
    const auto colon = value.find(':');
    out.host = value.substr(0, colon);
    if (!is_reg_name(out.host)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':' || !is_port(rest.substr(1))) return false;
  out.port = rest.substr(1);
  return true;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The port as a number (leading zeros allowed), the scheme's default when
// absent; none past 65535 or for an unknown scheme without a port.
std::int64_t port_number(std::string_view port, std::string_view scheme) {
  if (port.empty()) {
    if (iequal(scheme, "http")) return 80;
    if (iequal(scheme, "https")) return 443;
    return -1;
  }
  std::int64_t v = 0;
  for (char c : port) {
    v = v * 10 + (c - '0');
    // Tested after each digit, so a long run of digits stops here before v can overflow.
    if (v > 65535) return -2;
  }
  return v;
}

}  // namespace

bool is_valid_host_field(std::string_view value) {
  Authority a;
  return split(value, a);
}

bool same_authority(std::string_view a, std::string_view b, std::string_view scheme) {
  Authority x, y;
  if (!split(a, x) || !split(b, y) || !iequal(x.host, y.host)) return false;
  if (x.port == y.port) return true;
  const std::int64_t px = port_number(x.port, scheme);
  // The sign test keeps two unusable ports apart: "70000" and "80000" both give -2 and must not
  // match.
  return px >= 0 && px == port_number(y.port, scheme);
}

}  // namespace corvanta::mux
