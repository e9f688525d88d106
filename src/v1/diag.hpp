#pragma once
// The download test: a requested number of bytes of incompressible filler,
// the one shared 1 MiB random buffer repeated, without disk or engine.
//   GET /api/v1/diag/download?bytes=n   (device token) 20 MiB by default,
//       at most 200 MiB; 400 {"error": "bad_request", "field": "bytes"}
//   GET /download/{size}                size in MiB, 1 to 512 (more is cut
//       to 512); 400 {"error": "Invalid download size"}
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "mux/http_message.hpp"

namespace corvanta::v1 {

inline constexpr std::size_t kDiagPayloadBytes = 1048576;
inline constexpr std::size_t kDiagChunkBytes = 65536;
inline constexpr std::uint64_t kDiagDefaultBytes = 20971520;
inline constexpr std::uint64_t kDiagMaxBytes = 209715200;
inline constexpr std::uint64_t kDownloadMaxMiB = 512;

// The process-wide buffer, made on first use from the system's random source
// (a xorshift64* stream when that fails).
std::shared_ptr<const std::string> diag_payload();

// The "bytes" count of the query, or the field name "bytes" when it is 0 or
// not a decimal number.
Result<std::uint64_t, std::string> diag_size_param(std::string_view query);
// The {size} segment as a byte count, or the field name "size".
Result<std::uint64_t, std::string> parse_download_size(std::string_view segment);

// 200, application/octet-stream, no-store, Content-Length n.
mux::Response diag_payload_response(std::uint64_t n);

boost::asio::awaitable<mux::Response> v1_diag_download(SharedAppState app, mux::Request req);
boost::asio::awaitable<mux::Response> download_test(std::string size_segment);

}  // namespace corvanta::v1
