#pragma once
// The HDR step of a probe: for a transport stream whose HEVC tracks still
// lack a mastering-display or content-light-level flag, the first 2 MiB of
// the file are read through the engine and their prefix SEI messages
// scanned. The open and the reads together end within kSeiScanLimit,
// whatever the swarm does: the bytes read by then are scanned. Only ever
// sets flags; never fails.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "app_state/probe_record.hpp"

namespace corvanta::decoder {

inline constexpr std::size_t kSeiSampleBytes = 2u << 20;
inline constexpr std::size_t kSeiReadChunk = 512u << 10;
inline constexpr std::chrono::seconds kSeiScanLimit{3};

// The last path component's extension is "ts", "m2ts" or "mts" (any case).
bool is_transport_stream_name(std::string_view path);

boost::asio::awaitable<void> complete_hdr_from_sei(SharedAppState state, std::string hash,
                                                   std::uint32_t file_index,
                                                   std::optional<std::string> path,
                                                   MediaProbeResult& result);

}  // namespace corvanta::decoder
