/*
 * Reads the raw query of a stream request into its fields. A first pass looks only for a repeated
 * link or token and fails before any field is set; a second pass fills the fields and passes over
 * unknown names and bad index values. The token is checked for repeats but not stored.
 */
#include "auth/stream_query.hpp"

#include <vector>

#include "lib/percent.hpp"
#include "lib/white_space.hpp"

namespace corvanta::auth {

namespace {

std::optional<std::uint32_t> parse_index(std::string_view text) {
  text = trim_white_space(text);
  // Leading zeros count towards the 20 characters, so "007" gives 7 while 21 digits are refused
  // whatever their value.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;  // stops before 64-bit overflow too
  }
  // Zero is refused because file indexes start at 1.
  if (v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string StreamQueryError::message() const {
  return "Query parameter '" + name + "' must appear at most once";
}

std::optional<std::string> find_duplicate_param(std::string_view query,
                                                std::initializer_list<std::string_view> names) {
  std::vector<bool> seen(names.size(), false);
  for (const auto& [name, value] : form_pairs(query)) {
    std::size_t i = 0;
    for (std::string_view n : names) {
      if (n == name) {
        // The position in names is also the position in seen, so i must advance with each name
        // passed over.
        if (seen[i]) return std::string(n);
        seen[i] = true;
        break;
      }
      ++i;
    }
  }
  return std::nullopt;
}

Result<StreamQuery, StreamQueryError> parse_stream_query(std::string_view query) {
  if (auto dup = find_duplicate_param(query, {"link", "token"})) return err(StreamQueryError{*dup});
  StreamQuery q;
  bool index_seen = false;
  for (const auto& [name, value] : form_pairs(query)) {
    if (name == "link") {
      std::string_view v = trim_white_space(value);
      if (v.empty())
        q.link.reset();
      else
        q.link = std::string(v);
    } else if (name == "index") {
      // The first index decides even when it is invalid: "index=x&index=3" keeps the default 1.
      if (index_seen) continue;
      index_seen = true;
      if (auto i = parse_index(value)) q.index = *i;
    } else if (name == "play") {
      // The name alone sets the flag, so "play=0" sets it too; the other flags work the same way.
      q.play = true;
    } else if (name == "preload") {
      q.preload = true;
    } else if (name == "stat") {
      q.stat = true;
    } else if (name == "m3u") {
      q.m3u = true;
    } else if (name == kProbeTokenParam) {
      if (!q.probe) q.probe = std::string(value);
    }
  }
  return q;
}

bool is_stream_path(std::string_view path) {
  // The slash is part of the prefix, so "/streams" does not match.
  return path == "/stream" || path.substr(0, 8) == "/stream/";
}

}  // namespace corvanta::auth
