/*
 * Serves an HLS session's segments out of its store, and runs the ffmpeg process that fills it.
 * ensure_segment answers from the store, or waits on the running worker, or replaces that worker
 * with one started at the wanted segment; wait_for_fragment then sleeps between progress signals
 * until the bytes, a failure or the deadline come. The session's generation ties these together: a
 * restart or a stop raises it, and a start or wait carrying an older number gives up. worker_mu
 * guards which worker is installed, and where both locks are needed it is taken before the
 * worker's status lock.
 */
#include "hls/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>

#include "async/timeout.hpp"
#include "hls/drive.hpp"
#include "lib/step_trace.hpp"

namespace corvanta::media {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSuperseded = "HLS request superseded by seek";
constexpr std::string_view kStopped = "HLS session stopped";

HlsError hls_error(std::uint16_t status, std::string_view message) { return HlsError{std::string(message), status}; }

// A seek lands on the last key frame at or before its time (for a file with
// B-frames in a container seeked by decode time, ffmpeg first moves the time
// 0.13 s back). Aiming a little past the planned start, which is a key frame,
// lands on that key frame itself, so no group of pictures before it is read
// only to be thrown away.
constexpr double kSeekPastPlannedStart = 0.15;

// Milliseconds are enough for -ss. Zero, negative and NaN times all fail the t > 0 test and give
// "0.000".
std::string seek_seconds(double t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", t > 0 ? t : 0.0);
  return buf;
}

// A null result means the store does not have the fragment; callers test for it and go on waiting.
SharedBytes fragment_in(const HlsSession& s, const FragmentWanted& what) {
  if (std::holds_alternative<InitSegment>(what)) return s.store.get_init();
  return s.store.get_segment(std::get<std::int64_t>(what));
}

}  // namespace

// Pads to five digits, so 7 gives seg-00007.m4s; a longer number is written whole.
// wait_for_fragment appends ffmpeg's last words to this text.
std::string segment_label(std::int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%05lld", static_cast<long long>(n));
  return "HLS remux failed to produce seg-" + std::string(buf) + ".m4s";
}

// The order matters to ffmpeg: options ahead of -i apply to the input, those after it to the
// output. So probing, seeking and the whitelists must stay before the URL.
std::vector<std::string> ffmpeg_remux_args(const HlsSession& s, std::uint64_t i) {
  const auto& f = s.facts;
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  if (i == 0 || f.quick_probe_input)
    a.insert(a.end(), {"-probesize", "1000000", "-analyzeduration", "500000"});
  else
    a.insert(a.end(), {"-probesize", "4000000", "-analyzeduration", "1500000"});
  if (i > 0) {
    // With no plan, or an index past its end, the planned start counts as 0. A planned start of 12
    // s with a start_time of 0 asks for "12.150". -copyts keeps the input's timestamps, so
    // segments cut after a seek stay on the same timeline as those cut from the beginning.
    const double start_i = s.plan && i < s.plan->segments.size() ? s.plan->segments[i].start_sec : 0.0;
    a.insert(a.end(), {"-ss", seek_seconds(start_i + f.start_time + kSeekPastPlannedStart), "-copyts"});
  } else {
    a.push_back("-copyts");
    if (f.unseekable_input) a.insert(a.end(), {"-seekable", "0"});
  }
  a.insert(a.end(), {"-protocol_whitelist", std::string(kRemuxProtocols), "-format_whitelist",
                     std::string(kRemuxFormats)});
  // The capital V skips cover art and other attached pictures, which ffmpeg also lists as video.
  // The question mark makes the audio track optional, so a file without one still remuxes.
  a.insert(a.end(), {"-i", f.input_url, "-avoid_negative_ts", "make_non_negative", "-map", "0:V:0", "-map",
                     "0:a:" + std::to_string(f.audio) + "?", "-c:v", "copy"});
  // Apple's players want HEVC in MP4 tagged hvc1 and may refuse the hev1 tag.
  if (f.is_hevc) a.insert(a.end(), {"-tag:v", "hvc1"});
  if (f.audio_copy)
    a.insert(a.end(), {"-c:a", "copy"});
  else
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2"});
  // An empty moov has no edit list to pull a video track with B-frames back
  // by its reorder delay, yet by default the muxer starts such a track at its
  // first presentation time, so video would lag audio by that delay;
  // "-use_editlist 0" keeps every track on its own decode times.
  a.insert(a.end(), {"-sn", "-dn", "-map_chapters", "-1", "-map_metadata", "-1", "-f", "mp4", "-use_editlist", "0",
                     "-movflags", "+frag_keyframe+empty_moov+default_base_moof+frag_discont", "pipe:1"});
  return a;
}

asio::awaitable<void> stop_remux_worker(RemuxWorker worker) {
  if (worker.child) co_await wait_remux_child(worker.child);
}

asio::awaitable<Result<bool, HlsError>> start_remux_worker(SharedSession session, std::filesystem::path ffmpeg,
                                                           std::uint64_t segment, std::uint64_t generation) {
  // Counted before the child exists, and until it is reaped.
  auto share = session->child_share();
  // A stopped session is no error here: false tells ensure_segment that the session moved on, just
  // as a lost race at the install below does.
  if (!share) {
    if (share.error() == HlsSession::ChildRefused::stopped) co_return false;
    co_return err(hls_error(503, kHlsBusyMessage));
  }
  process::Command command{std::move(ffmpeg), ffmpeg_remux_args(*session, segment)};
  trace_step("ffmpeg spawn", static_cast<std::int64_t>(segment));
  auto started = process::ChildProcess::start(session->executor, command);
  if (!started) co_return err(hls_error(502, "spawn ffmpeg: " + started.error()));
  // The share goes after the child: its destructor has killed and reaped it.
  std::shared_ptr<process::ChildProcess> child(std::move(*started).release(),
                                               [hold = std::move(*share)](process::ChildProcess* p) { delete p; });
  auto out = child->take_stdout();
  if (!out) co_return err(hls_error(502, "ffmpeg stdout pipe missing"));

  auto status = std::make_shared<WorkerStatus>(static_cast<std::int64_t>(segment));
  // Read alongside stdout, because ffmpeg would block once an unread stderr pipe filled up.
  if (auto errp = child->take_stderr())
    asio::co_spawn(session->executor, drain_ffmpeg_stderr(std::move(*errp), status), asio::detached);
  auto slot = std::make_shared<ChildSlot>();
  slot->child = std::move(child);
  asio::co_spawn(session->executor, slice_fmp4_stream(std::move(*out), session, slot, status, segment, generation),
                 asio::detached);

  RemuxWorker worker{status, slot, generation, segment};
  std::optional<RemuxWorker> replaced;
  bool installed = false;
  {
    // Check and install share one lock. ensure_segment raises the generation under it, and
    // stop_session_worker raises it before taking it, so a newer seek or stop is either seen here
    // or finds this worker installed and takes it away.
    std::lock_guard lock(session->worker_mu);
    if (session->generation.load() == generation && !session->stopped.load()) {
      replaced = std::move(session->worker);
      session->worker = worker;
      installed = true;
    }
  }
  // Stopping suspends the coroutine, so it waits until the mutex is released. The session got a
  // copy of the worker, which leaves this one usable for the stop when it was not installed.
  if (replaced) co_await stop_remux_worker(std::move(*replaced));
  if (!installed) co_await stop_remux_worker(std::move(worker));
  co_return installed;
}

asio::awaitable<void> stop_session_worker(SharedSession session) {
  // Both are set before the worker is taken, so a start still under way fails its install check
  // and stops its own child.
  session->stopped.store(true);
  session->generation.fetch_add(1);
  std::optional<RemuxWorker> worker;
  {
    std::lock_guard lock(session->worker_mu);
    worker = std::move(session->worker);
    // Moving from an optional leaves it engaged, so it needs the reset to read as empty.
    session->worker.reset();
  }
  if (worker) {
    co_await stop_remux_worker(*worker);
    std::lock_guard lock(worker->status->mu);
    worker->status->ended = true;
  }
  session->store.clear_store();
  session->release_unit();
  // Signalled last: a woken waiter finds the store emptied and stopped set, and ends with
  // kStopped.
  session->signal_progress();
}

asio::awaitable<Result<SharedBytes, HlsError>> ensure_segment(SharedSession session, std::int64_t n,
                                                              std::filesystem::path ffmpeg, HlsSettings settings,
                                                              SeekHook hook) {
  const std::string asked = step_trace_detail::enabled ? session->facts.client + " " + std::to_string(n) : "";
  TracedScope traced("segment ask", asked);
  session->requested.store(n);
  session->store.note_request(n);
  if (auto bytes = session->store.get_segment(n)) {
    trace_step("segment stored", asked);
    co_return bytes;
  }

  std::optional<std::uint64_t> expected;
  std::optional<RemuxWorker> old;
  bool restart = false;
  std::uint64_t g = 0;
  {
    std::lock_guard lock(session->worker_mu);
    // Looked up again under the lock, since the segment may have arrived after the first look. The
    // wait at the end then returns it straight away.
    if (session->store.has_segment(n)) {
      expected = session->generation.load();
    } else {
      bool keep = false;
      if (session->worker) {
        std::lock_guard status_lock(session->worker->status->mu);
        const auto& st = *session->worker->status;
        // The last segment done, or the one before the start while nothing is. A worker started at
        // 10 with nothing finished has pos 9 and is kept for 10 to 15; once 12 is done, for 13 to
        // 18. A segment at or before pos is not coming again from this worker, so asking for one
        // that has left the store restarts.
        const std::int64_t pos =
            std::max(static_cast<std::int64_t>(session->worker->start_segment) - 1, st.last_segment);
        keep = !st.ended && pos < n && n <= pos + kKeepWorkerAhead;
      }
      if (keep) {
        expected = session->worker->generation;
      } else {
        // fetch_add returns the old value, so going from 4 to 5 gives g = 5. Concurrent seeks get
        // different numbers, and only the newest still matches the session's.
        g = session->generation.fetch_add(1) + 1;
        old = std::move(session->worker);
        session->worker.reset();
        restart = true;
      }
    }
  }
  trace_step(restart ? "segment restart" : "segment wait", asked);
  if (restart) {
    if (old) co_await stop_remux_worker(std::move(*old));
    if (hook) hook();
    // Wakes requests waiting on the old generation, so they fail as superseded now and not at
    // their timeout.
    session->signal_progress();
    // Another seek or a stop may have come while the old worker was being reaped; checking here
    // saves spawning an ffmpeg that would be thrown away.
    if (session->generation.load() != g || session->stopped.load()) co_return err(hls_error(503, kSuperseded));
    auto started = co_await start_remux_worker(session, std::move(ffmpeg), static_cast<std::uint64_t>(n), g);
    if (!started) co_return err(std::move(started).error());
    if (!*started) co_return err(hls_error(503, kSuperseded));
    expected = g;
  }
  co_return co_await wait_for_fragment(session, n, segment_label(n), expected, settings.segment_wait);
}

// Progress, the deadline and stop all end the wait alike, and the caller is not told which, so it
// must check its own conditions again.
asio::awaitable<void> wait_progress(async::WatchReceiver<std::uint64_t>& progress,
                                    std::chrono::steady_clock::time_point deadline, async::CancelToken stop) {
  auto ex = co_await asio::this_coro::executor;
  async::CancelSignal fire;
  async::CancelRegistration stopped = stop.on_cancel([fire] { fire.cancel(); });
  auto timer = std::make_shared<async::detail::RaceTimer>(ex);
  timer->timer.expires_at(deadline);
  timer->timer.async_wait([fire](boost::system::error_code ec) {
    // A cancelled timer also calls its handler, with an error set; only a real expiry may fire the
    // signal.
    if (!ec) fire.cancel();
  });
  (void)co_await progress.changed(fire.token());
  timer->cancel_from_anywhere(timer);
}

asio::awaitable<Result<SharedBytes, HlsError>> wait_for_fragment(SharedSession session, FragmentWanted what,
                                                                 std::string label,
                                                                 std::optional<std::uint64_t> expected,
                                                                 std::chrono::steady_clock::duration timeout) {
  // Subscribed before the first look in the store, since a signal sent between a look and a later
  // subscription would go unseen.
  auto progress = session->subscribe_progress();
  // Fixed once for the whole loop, so progress on other segments does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto bytes = fragment_in(*session, what)) co_return bytes;
    if (session->stopped.load()) co_return err(hls_error(503, kStopped));
    if (expected && session->generation.load() != *expected) {
      // The fragment may have been stored just after the look above, and stored bytes are worth
      // returning even when the generation has moved on.
      if (auto bytes = fragment_in(*session, what)) co_return bytes;
      co_return err(hls_error(503, kSuperseded));
    }
    std::string tail;
    {
      std::lock_guard lock(session->worker_mu);
      // With an expected generation, another generation's worker is ignored: its end or its error
      // text says nothing about this request.
      if (session->worker && (!expected || session->worker->generation == *expected)) {
        std::lock_guard status_lock(session->worker->status->mu);
        const auto& st = *session->worker->status;
        tail = st.stderr_tail;
        if (st.ended) {
          // The worker may have stored this fragment and then ended since the look at the top of
          // the loop, so its end counts as a failure only if the store still lacks it.
          if (auto bytes = fragment_in(*session, what)) co_return bytes;
          co_return err(hls_error(502, tail.empty() ? label : label + ": " + tail));
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return err(hls_error(503, label + ": still buffering (" + (tail.empty() ? "timeout" : tail) + ")"));
    co_await wait_progress(progress, deadline);
  }
}

asio::awaitable<SharedSession> lookup_session(HlsRegistry& registry, std::string key) {
  SharedSession s = registry.find(key);
  if (!s) co_return nullptr;
  bool dead = s->stopped.load();
  // Once an init segment exists, a failed worker does not condemn the session, because
  // ensure_segment can start another. Without one, only an end that was not ended_ok does.
  if (!dead && !s->store.has_init()) {
    std::lock_guard lock(s->worker_mu);
    if (s->worker) {
      std::lock_guard status_lock(s->worker->status->mu);
      dead = s->worker->status->ended && !s->worker->status->ended_ok;
    }
  }
  if (!dead) {
    s->touch();
    co_return s;
  }
  SharedSession other = registry.remove_dead(key, s);
  // s still owns the session after its removal from the registry, so it can be stopped here before
  // the answer goes out.
  co_await stop_session_worker(s);
  if (other) other->touch();
  co_return other;
}

}  // namespace corvanta::media
