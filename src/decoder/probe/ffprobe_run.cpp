/*
 * Starts ffprobe as a child process and turns its output, exit status or failure into a probe
 * record or an ApiError. run_ffprobe builds the command line, and run_ffprobe_command takes it
 * through spawn, reading, exit and parsing, in that order. Running out of time gives 504; the
 * other failures give 502.
 */
#include "decoder/probe/ffprobe_run.hpp"

#include <boost/asio/this_coro.hpp>

#include "decoder/probe/ffprobe_json.hpp"
#include "lib/step_trace.hpp"
#include "lib/white_space.hpp"
#include "process/output_collect.hpp"

namespace corvanta::decoder {

namespace {

ApiError timed_out() { return api_error(504, "Stream probe timed out"); }

}  // namespace

boost::asio::awaitable<Result<MediaProbeResult, ApiError>> run_ffprobe(const AppState& state,
                                                                       ProbeBudget budget,
                                                                       async::CancelToken stop) {
  co_return co_await run_ffprobe_command(build_ffprobe_command(state.media.ffprobe, budget), kFfprobeTimeLimit,
                                         std::move(stop));
}

boost::asio::awaitable<Result<MediaProbeResult, ApiError>> run_ffprobe_command(
    process::Command command, std::chrono::steady_clock::duration limit, async::CancelToken stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  trace_step("ffprobe spawn");
  auto started = process::ChildProcess::start(ex, command);
  if (!started) co_return err(api_error(502, "Failed to execute ffprobe: " + started.error()));
  std::unique_ptr<process::ChildProcess> child = std::move(*started);
  auto out = child->take_stdout();
  if (!out) co_return err(api_error(502, "ffprobe stdout missing"));
  auto errs = child->take_stderr();
  if (!errs) co_return err(api_error(502, "ffprobe stderr missing"));

  process::OutputLimits limits{kFfprobeStdoutMax, kFfprobeStderrMax, limit};
  // The pipes are drained before the exit is awaited: a child blocked on a full pipe would never
  // exit.
  auto collected = co_await process::collect_output(std::move(*out), std::move(*errs), limits, std::move(stop));
  if (!collected) {
    // Killed and reaped before the error is reported.
    child->kill_group();
    // This wait is for reaping only; its result is dropped because the reading failure is the one
    // to report.
    auto reaped = co_await child->wait_exit(limit);
    (void)reaped;
    if (collected.error().kind == process::CollectFailure::timed_out) co_return err(timed_out());
    if (collected.error().kind == process::CollectFailure::cancelled) co_return err(api_error(502, "ffprobe stopped"));
    co_return err(api_error(502, "Failed to read ffprobe output: " + collected.error().message));
  }
  // The limit starts afresh here, so with the default a call can take 12 s of reading plus 12 s of
  // exit wait. `stop` was moved into the reading and no longer acts.
  auto exited = co_await child->wait_exit(limit);
  trace_step("ffprobe exit");
  if (!exited) {
    if (exited.error().kind == process::WaitFailure::timed_out) co_return err(timed_out());
    co_return err(api_error(502, "Failed waiting for ffprobe: " + exited.error().message));
  }
  if (!exited->success()) {
    const std::string text = utf8_lossy(collected->err);
    co_return err(api_error(502, "ffprobe failed: " + std::string(trim_white_space(text))));
  }
  // Parsed only after a successful exit, so JSON printed by a failed run is never used.
  auto parsed = parse_ffprobe_json(utf8_lossy(collected->out));
  if (!parsed) co_return err(api_error(502, "Invalid ffprobe JSON output"));
  co_return std::move(*parsed);
}

}  // namespace corvanta::decoder
