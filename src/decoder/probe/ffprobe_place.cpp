/*
 * Runs ffprobe for a caller that already holds a place, tying the place's read tracking and
 * give-way signal to that one run.
 */
#include "decoder/probe/ffprobe_place.hpp"

#include <optional>

#include "decoder/probe/ffprobe_run.hpp"
#include "decoder/probe/probe_media.hpp"

namespace corvanta::decoder {

boost::asio::awaitable<Result<MediaProbeResult, ApiError>> run_ffprobe_in_place(const AppState& state,
                                                                                ProbeBudget budget,
                                                                                const ProbeRunPermit& place) {
  // Without a token the run goes unwatched: it never looks stalled.
  std::optional<ProbeReads::Entry> watched = state.inflight_probes->reads->add(place.reads());
  // `watched` stays in scope to the end of the coroutine, so the entry lasts as long as the run.
  if (watched) budget.input_url = watched_stream_url(std::move(budget.input_url), watched->token());
  auto ran = co_await run_ffprobe(state, std::move(budget), place.give_way());
  // A stop comes back from run_ffprobe as a plain 502; the token tells it apart. A run that
  // succeeded is returned even if the signal is raised.
  if (!ran && place.give_way().cancelled()) co_return err(api_busy(503, kProbeGaveWayMessage, kProbeRetryAfterSecs));
  co_return ran;
}

}  // namespace corvanta::decoder
