/*
 * Clears the work folder once, then stops idle sessions at intervals until the stop signal, when
 * it stops all that remain.
 */
#include "hls/reaper.hpp"

#include <system_error>

#include "async/blocking.hpp"
#include "async/timeout.hpp"
#include "hls/worker.hpp"

namespace corvanta::media {

namespace asio = boost::asio;

namespace {

struct RemoveFolder {
  std::filesystem::path dir;
  void operator()() const {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

asio::awaitable<void> stop_each(std::vector<SharedSession> sessions) {
  // One after another: each worker's stop is awaited before the next begins.
  for (auto& s : sessions) co_await stop_session_worker(s);
}

}  // namespace

asio::awaitable<void> reap_idle_sessions(ReaperRecord r) {
  if (r.work_dir) {
    RemoveFolder job{*r.work_dir};
    // Removal is best effort; a failure must not keep the reaping loop from starting.
    try {
      if (r.blocking)
        co_await async::run_blocking(r.blocking, std::move(job));
      else
        job();
    } catch (...) {
    }
  }
  auto next = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now < next && !co_await async::sleep_for(next - now, r.stop)) {
      // The stop signal: every session goes, each worker killed and reaped.
      co_await stop_each(r.registry->take_all());
      co_return;
    }
    // Catches a stop raised when no sleep was due, as on the first pass.
    if (r.stop.cancelled()) {
      co_await stop_each(r.registry->take_all());
      co_return;
    }
    co_await stop_each(r.registry->take_idle(r.idle_timeout));
    // Counted from the end of the pass, so slow stops do not make passes pile up.
    next = Clock::now() + r.reap_interval;
  }
}

}  // namespace corvanta::media
