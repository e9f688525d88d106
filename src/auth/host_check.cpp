/*
 * Reduces the Host header and the target's authority to bare lower-case names, requires them to
 * agree, and accepts an address, localhost, a listed host or a direct name. The comparisons rely
 * on normalize_host having removed port, brackets, one trailing dot and upper case, so the entries
 * of AllowedHosts must already have that form.
 */
#include "auth/host_check.hpp"

#include <algorithm>
#include <cstdint>

#include "acme/node_identity.hpp"
#include "auth/char_class.hpp"
#include "lib/ip_text.hpp"
#include "lib/white_space.hpp"

namespace corvanta::auth {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string_view s, char from, char to) {
  std::string out(s);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// A base-36 label of 5 to 7 characters that names an IPv4 address whose first
// octet is not 0.
bool is_base36_address_label(std::string_view label) {
  // Refusing a leading 0 leaves one spelling per address.
  if (label.size() < 5 || label.size() > 7 || label.front() == '0') return false;
  if (contains_non_alnum_lower(label)) return false;
  std::uint64_t v = 0;
  for (char c : label) {
    v = v * 36 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (v > 0xFFFFFFFFull) return false;
  }
  return v >= 16777216;
}

bool is_direct_name(const std::string& h, const std::string& direct) {
  std::string suffix = "." + direct;
  if (!ends_with(h, suffix)) return false;
  std::string_view label = std::string_view(h).substr(0, h.size() - suffix.size());
  std::string_view first = std::string_view(direct).substr(0, direct.find('.'));
  if (acme::is_node_id(first) && is_base36_address_label(label)) return true;
  if (parse_ipv4(replace_all(label, '-', '.'))) return true;
  return parse_ipv6(replace_all(label, '-', ':')).has_value();
}

}  // namespace

bool is_port_text(std::string_view text) {
  return !text.empty() && text.size() <= 5 && all_digits(text);
}

// "[::1]:8080" gives "::1" and "Box.:80" gives "box", while "box:" is malformed because a colon
// needs digits after it.
std::optional<std::string> normalize_host(std::string_view text) {
  text = trim_white_space(text);
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !is_port_text(after.substr(1))))
      return std::nullopt;
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (!is_port_text(text.substr(colon + 1))) return std::nullopt;
    host = text.substr(0, colon);
  } else {
    host = text;
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

bool host_allowed(const RequestHead& head, const AllowedHosts& allowed) {
  // Two Host headers are refused even when they are equal.
  if (head.host_headers.size() > 1) return false;
  std::optional<std::string> from_header;
  if (!head.host_headers.empty()) {
    std::string_view value = head.host_headers.front();
    if (!is_header_text(value)) return false;
    from_header = normalize_host(value);
    if (!from_header) return false;
  }
  std::optional<std::string> from_uri;
  if (head.authority) {
    from_uri = normalize_host(*head.authority);
    if (!from_uri) return false;
  }
  // An absolute-form target naming another host than Host is refused.
  if (from_header && from_uri && *from_header != *from_uri) return false;
  // When both are set they are equal by now, so either would do; a request that names no host is
  // refused.
  const std::optional<std::string>& h = from_header ? from_header : from_uri;
  if (!h) return false;

  if (parse_ip_address(*h)) return true;
  if (*h == "localhost" || ends_with(*h, ".localhost")) return true;
  if (std::find(allowed.hosts.begin(), allowed.hosts.end(), *h) != allowed.hosts.end())
    return true;
  if (!allowed.direct_host) return false;
  return is_direct_name(*h, *allowed.direct_host);
}

}  // namespace corvanta::auth
