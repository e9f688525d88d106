#pragma once
// "/gst/{hash}/{resource}": the HLS resources of a torrent's file, and its
// media probe as JSON ("probe").
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "mux/http_message.hpp"
#include "router/route_table.hpp"

namespace corvanta::decoder {

struct GstQuery {
  std::uint32_t index = 1;
  std::uint32_t audio = 0;
  std::int64_t start = 0;
  std::int64_t prewarm = 0;
  std::optional<std::string> sid;
};

// The first pair of each key counts; numbers as in gst_number.
GstQuery parse_gst_query(std::string_view query);
// Trimmed; empty or "undefined" gives none; else a decimal number that is 0
// or finite and positive, truncated (saturating); anything else none.
std::optional<std::int64_t> gst_number(std::string_view text);
// ASCII letters, digits, "-" and "_" only, at most 32; none when empty.
std::optional<std::string> gst_sid(std::string_view text);

boost::asio::awaitable<mux::Response> gst_handler(SharedAppState state, mux::Request request);

router::RouteTable gst_routes(SharedAppState state);

}  // namespace corvanta::decoder
