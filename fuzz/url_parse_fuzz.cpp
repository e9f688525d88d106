// Any text as a URL and, after its first line, as a reference joined to it:
// a parsed URL reads back as itself, its host in ASCII, and so does a join.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net_guard/url.hpp"

using corvanta::net_guard::Url;

namespace {

void check_round_trip(const Url& url) {
  if (url.text().empty()) std::abort();
  if (std::any_of(url.host().begin(), url.host().end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    std::abort();
  auto again = Url::parse(url.text());
  if (!again) std::abort();
  if (again->text() != url.text() || again->host() != url.host() || again->host_ip() != url.host_ip() ||
      again->explicit_port() != url.explicit_port() || again->scheme() != url.scheme())
    std::abort();
  (void)corvanta::net_guard::check_url(url, false);
  (void)corvanta::net_guard::url_origin(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view first = input.substr(0, line_end);
  auto base = Url::parse(first);
  if (!base) return 0;
  check_round_trip(*base);
  if (line_end == std::string_view::npos) return 0;
  if (auto joined = base->join(input.substr(line_end + 1))) check_round_trip(*joined);
  return 0;
}
