#pragma once
// The query of the stream routes: which torrent, which file, which flags.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace corvanta::auth {

inline constexpr std::string_view kProbeTokenParam = "probe";

struct StreamQuery {
  std::optional<std::string> link;  // trimmed; absent when missing or blank
  std::uint32_t index = 1;          // 1-based file index
  bool play = false;
  bool preload = false;
  bool stat = false;
  bool m3u = false;
  // The token of an ffprobe run whose reads the server watches.
  std::optional<std::string> probe;
  bool operator==(const StreamQuery&) const = default;
};

// A parameter that occurs more than once.
struct StreamQueryError {
  std::string name;
  // "Query parameter '<name>' must appear at most once"
  std::string message() const;
};

// `query` is the raw query string (empty when the URI has none). Fails only on
// a repeated link or token parameter.
Result<StreamQuery, StreamQueryError> parse_stream_query(std::string_view query);

// The first of `names` that occurs a second time in the query.
std::optional<std::string> find_duplicate_param(std::string_view query,
                                                std::initializer_list<std::string_view> names);

// "/stream" or anything under "/stream/".
bool is_stream_path(std::string_view path);

}  // namespace corvanta::auth
