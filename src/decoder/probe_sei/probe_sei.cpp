#include "decoder/probe_sei/probe_sei.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "decoder/sei_hdr/sei_hdr.hpp"
#include "ffi/cancel_flag.hpp"
#include "ffi/engine_stream.hpp"
#include "ffi/flag_deadline.hpp"
#include "lib/white_space.hpp"

namespace corvanta::decoder {

namespace {

bool hevc_lacking_flags(const MediaProbeTrack& t) {
  return t.Type == "video" && t.CapsName == "video/x-h265" &&
         !(t.HasMasteringDisplayInfo.value_or(false) && t.HasContentLightLevel.value_or(false));
}

}  // namespace

bool is_transport_stream_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "ts" || ext == "m2ts" || ext == "mts";
}

boost::asio::awaitable<void> complete_hdr_from_sei(SharedAppState state, std::string hash,
                                                   std::uint32_t file_index,
                                                   std::optional<std::string> path,
                                                   MediaProbeResult& result) {
  if (path && !is_transport_stream_name(*path)) co_return;
  bool wanted = false;
  for (const auto& t : result.Tracks) wanted = wanted || hevc_lacking_flags(t);
  if (!wanted || !state) co_return;

  // Raised when the step ends or its time is up, so an engine wait still
  // running for it ends: the scan then reads what arrived by then.
  CancelGuard cancel(new_cancel_flag());
  RaiseOnExit scanned;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, raise_after(kSeiScanLimit, scanned.signal.token(), cancel.flag()), boost::asio::detached);
  const auto open_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSeiScanLimit).count();
  auto opened = co_await open_engine_stream(state->engine, hash, file_index, 0, false,
                                            static_cast<std::uint64_t>(open_wait), cancel.flag());
  if (!opened) co_return;
  SharedStream stream = std::move(*opened);
  if (!is_transport_stream_name(stream->path())) co_return;

  std::vector<std::uint8_t> sample;
  HdrFlags flags;
  // Each scan starts from the sample's first byte, and a read may bring only
  // a few KiB: scanning after every read would cost the square of the
  // sample, so a scan runs once per chunk's worth of new bytes.
  std::size_t bytes_scanned = 0;
  while (sample.size() < kSeiSampleBytes) {
    const std::size_t want = std::min(kSeiReadChunk, kSeiSampleBytes - sample.size());
    auto got = co_await read_engine_stream(stream, sample.size(), want, cancel.flag());
    if (!got || got->empty()) break;
    sample.insert(sample.end(), got->begin(), got->end());
    if (sample.size() - bytes_scanned < kSeiReadChunk) continue;
    flags = detect_hdr_sei(Bytes(sample.data(), sample.size()));
    bytes_scanned = sample.size();
    if (flags.both()) break;
  }
  cancel.flag()->raise();
  if (bytes_scanned != sample.size()) flags = detect_hdr_sei(Bytes(sample.data(), sample.size()));
  for (auto& t : result.Tracks) {
    if (t.Type != "video" || t.CapsName != "video/x-h265") continue;
    if (flags.mastering_display) t.HasMasteringDisplayInfo = true;
    if (flags.content_light_level) t.HasContentLightLevel = true;
  }
}

}  // namespace corvanta::decoder
