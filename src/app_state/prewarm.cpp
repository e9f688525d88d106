/*
 * Warms up one file of a torrent by opening an engine stream on it, doing one read and holding the
 * stream open for a while. PrewarmRegistry::start filters requests under its mutex and spawns
 * prewarm_task, which looks the engine up anew for each step. Two signals join them: the stop
 * channel runs from registry to task, where watch_stop turns it into engine cancel flags, and
 * finished runs back, so that a job replacing another can wait until the old reader is gone.
 */
#include "app_state/prewarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <cctype>

#include "async/cancel.hpp"
#include "async/timeout.hpp"
#include "auth/infohash.hpp"
#include "ffi/engine_ops.hpp"
#include "ffi/flag_deadline.hpp"
#include "ffi/engine_stream.hpp"

namespace corvanta {
namespace {

using Clock = std::chrono::steady_clock;

// True once the stop value is true or the senders are gone; false when the
// token is raised first.
boost::asio::awaitable<bool> wait_stop(PrewarmStop& stop, async::CancelToken token) {
  for (;;) {
    // The value is read before each wait, so a stop sent before this coroutine first ran is not
    // missed. A change that leaves it false just goes round again.
    if (stop.borrow_and_update()) co_return true;
    const bool changed = co_await stop.changed(token);
    if (!changed) co_return !token.cancelled();
  }
}

// Turns the stop signal into the job's own signal and raises the engine
// cancel flags, so engine waits in progress end at once.
boost::asio::awaitable<void> watch_stop(PrewarmStop stop, async::CancelToken job_done,
                                        async::CancelSignal stopped, SharedCancelFlag open_flag,
                                        SharedCancelFlag read_flag) {
  const bool raised = co_await wait_stop(stop, job_done);
  if (!raised) co_return;
  // stopped is raised before the flags, so that when a flag ends an engine wait, the task finds
  // stopped already set.
  stopped.cancel();
  open_flag->raise();
  read_flag->raise();
}

// The engine, unless it is gone or shutting down.
SharedEngine usable(const std::weak_ptr<EngineHandle>& engine) {
  // The job keeps only a weak reference between steps and asks here for a strong one when it needs
  // the engine. A null result ends the job.
  auto held = engine.lock();
  if (!held || held->stopping.load() || held->stopped.load()) return nullptr;
  return held;
}

std::string lower_extension(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "Show.S01/Ep.MKV" gives "mkv" and "Show.S01/Ep" gives an empty string.
  const auto slash = path.find_last_of("/\\");
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

bool is_video_path(std::string_view path) {
  static constexpr std::array<std::string_view, 18> kVideo = {
      "mkv", "mp4", "m4v", "avi", "mov", "webm", "ts",  "m2ts", "mts",
      "wmv", "flv", "mpg", "mpeg", "3gp", "ogv", "vob", "divx", "asf"};
  const auto ext = lower_extension(path);
  return std::find(kVideo.begin(), kVideo.end(), ext) != kVideo.end();
}

// Any video file beats a larger file of another kind, and equal lengths go to the lower id. With
// an iso of 900 bytes (id 1), an mkv of 700 (id 2) and an mp4 of 700 (id 3), the result is 2.
// Without a video all files compete; an empty list gives nullopt.
std::optional<std::int64_t> pick_largest_file(const std::vector<TorrentFileStat>& files) {
  auto pick = [](const std::vector<const TorrentFileStat*>& candidates) {
    const TorrentFileStat* best = nullptr;
    for (const auto* f : candidates) {
      if (!best || f->length > best->length || (f->length == best->length && f->id <= best->id)) best = f;
    }
    return best;
  };
  std::vector<const TorrentFileStat*> video, all;
  for (const auto& f : files) {
    all.push_back(&f);
    if (is_video_path(f.path)) video.push_back(&f);
  }
  const TorrentFileStat* best = pick(video.empty() ? all : video);
  if (!best) return std::nullopt;
  return best->id;
}

bool prewarm_entry_expired(Clock::time_point started, Clock::time_point now) {
  // A start later than now counts as no time passed, and the cast drops fractions, so 9.9 s is
  // compared as 9 s.
  const auto elapsed = now > started ? now - started : Clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kPrewarmEntryLife;
}

boost::asio::awaitable<void> wait_cancelled(PrewarmStop stop) {
  co_await wait_stop(stop, {});
}

PrewarmRegistry::PrewarmRegistry(boost::asio::any_io_executor runtime,
                                 std::shared_ptr<async::Semaphore> permits, PrewarmTimings timings)
    : runtime_(std::move(runtime)), permits_(std::move(permits)), timings_(timings) {}

void PrewarmRegistry::start(std::weak_ptr<EngineHandle> engine, std::string_view hash,
                            std::uint32_t index, Clock::duration window) {
  auto canonical = auth::canonical_infohash(hash);
  if (!canonical) return;
  const std::string key = *canonical + ":" + std::to_string(index);
  std::shared_ptr<async::WatchSender<bool>> replaced;
  std::optional<async::CancelToken> previous;
  async::CancelSignal finished;
  std::optional<async::Permit> permit;
  std::optional<PrewarmStop> stop;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // Dropping a pruned entry's sender also ends its job.
    std::erase_if(jobs_, [&](const auto& kv) { return prewarm_entry_expired(kv.second.started, now); });
    // A raised token means that job has ended, so nobody needs to wait for it any more.
    std::erase_if(stopping_, [](const auto& kv) { return kv.second.cancelled(); });
    auto found = jobs_.find(key);
    // Entries are not removed when their job ends, so a repeat inside the window is dropped even
    // if the earlier job is already done. The check and the new entry share one lock, so two calls
    // for the same file cannot both pass.
    if (found != jobs_.end() && now - found->second.started < window) return;
    // Without a free permit the request is dropped, not queued. The permit is taken before the old
    // entry is touched, so a refusal leaves a running job undisturbed.
    permit = permits_->try_acquire();
    if (!permit) return;
    auto sender = std::make_shared<async::WatchSender<bool>>(false);
    stop.emplace(sender->subscribe());
    if (found != jobs_.end()) {
      replaced = std::move(found->second.stop);
      previous = found->second.finished.token();
      found->second = Entry{now, std::move(sender), finished};
    } else {
      // A job of this file stopped by a cancel may not have ended yet.
      if (auto ending = stopping_.find(key); ending != stopping_.end()) {
        previous = ending->second;
        stopping_.erase(ending);
      }
      jobs_.emplace(key, Entry{now, std::move(sender), finished});
    }
    if (replaced) replaced->send(true);
  }
  boost::asio::co_spawn(runtime_,
                        prewarm_task(std::move(engine), *canonical, index, std::move(*stop),
                                     std::move(*permit), timings_, std::move(previous),
                                     std::move(finished)),
                        boost::asio::detached);
}

void PrewarmRegistry::cancel(std::string_view hash) {
  auto canonical = auth::canonical_infohash(hash);
  if (!canonical) return;
  // The colon ends the hash, so the sorted keys of all its file indexes stand together from
  // lower_bound on.
  const std::string prefix = *canonical + ":";
  std::lock_guard lock(mu_);
  std::erase_if(stopping_, [](const auto& kv) { return kv.second.cancelled(); });
  for (auto it = jobs_.lower_bound(prefix); it != jobs_.end() && it->first.starts_with(prefix);) {
    it->second.stop->send(true);
    // Erasing the entry lets the next start through whatever its window; the token kept here lets
    // that start still wait for the old reader.
    stopping_.insert_or_assign(it->first, it->second.finished.token());
    it = jobs_.erase(it);
  }
}

void PrewarmRegistry::cancel_all() {
  std::lock_guard lock(mu_);
  // Unlike cancel, this leaves the entries in place: they still count in entries() and still hold
  // back a start inside its window.
  for (auto& [key, entry] : jobs_) entry.stop->send(true);
}

std::size_t PrewarmRegistry::entries() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void prewarm_largest_file(PrewarmRegistry& registry, std::weak_ptr<EngineHandle> engine,
                          std::string_view hash, const std::vector<TorrentFileStat>& files) {
  const auto id = pick_largest_file(files);
  // Without the range check the cast would wrap: id 4294967297 would warm up file 1.
  if (!id || *id < 1 || *id > static_cast<std::int64_t>(UINT32_MAX)) return;
  registry.start(std::move(engine), hash, static_cast<std::uint32_t>(*id), kPrewarmWindowAfterAdd);
}

boost::asio::awaitable<void> prewarm_task(std::weak_ptr<EngineHandle> engine, std::string hash,
                                          std::uint32_t index, PrewarmStop stop,
                                          async::Permit permit, PrewarmTimings timings,
                                          std::optional<async::CancelToken> previous,
                                          async::CancelSignal finished) {
  // The order of these locals matters, as they are destroyed in reverse: the stream is let go
  // first, then finished is raised, and the permit goes last. A successor waiting on finished
  // therefore does not count this job's reader.
  async::Permit held = std::move(permit);
  async::CancelSignal stopped;
  RaiseOnExit job_done{std::move(finished)};
  auto open_flag = new_cancel_flag();
  auto read_flag = new_cancel_flag();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        watch_stop(std::move(stop), job_done.signal.token(), stopped, open_flag,
                                   read_flag),
                        boost::asio::detached);

  // The replaced job's reader must be gone before readers are counted, or
  // this job would take it for a player's and end at once.
  if (previous) co_await previous->wait();
  // A reader already working needs no warm-up.
  {
    auto e = usable(engine);
    if (!e) co_return;
    auto status = co_await get_engine_torrent(std::move(e), hash, 0);
    // Only a reader count above zero ends the job here; a failed status query does not.
    if (status && status->active_readers > 0) co_return;
  }
  // Taken after the wait for the previous job, so that wait does not eat into the hold time.
  const auto started = Clock::now();
  if (stopped.cancelled()) co_return;

  SharedStream stream;
  {
    auto e = usable(engine);
    if (!e) co_return;
    auto opened = co_await open_engine_stream(std::move(e), hash, index, 0, true,
                                              static_cast<std::uint64_t>(timings.open_wait.count()),
                                              open_flag);
    if (stopped.cancelled() || !opened) co_return;
    stream = std::move(*opened);
  }

  {
    // The read ends on the flag, so the stream is held by this job alone and
    // is closed before the job counts as finished.
    RaiseOnExit read_done;
    // The timer raises read_flag at the read limit, so a read that gets no data cannot hold the
    // permit for good. Leaving this block raises read_done, which ends the timer early.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          raise_after(timings.read_limit, read_done.signal.token(), read_flag),
                          boost::asio::detached);
    auto got = co_await read_engine_stream(stream, 0, 1, read_flag);
    read_flag->raise();
    // read_flag is raised by now whatever happened, so only stopped can tell a cancel from a
    // finished read.
    if (stopped.cancelled() || !got) co_return;
  }

  // Keep the stream open until the hold time after the start, checking now
  // and then that the engine is not shutting down.
  constexpr auto kSlice = std::chrono::milliseconds(250);
  // The hold counts from started, so time spent opening and reading is part of it: with a hold of
  // 10 s and 3 s already used, 7 s remain. The last sleep is cut to the rest, and a cancel ends a
  // sleep at once.
  for (;;) {
    const auto elapsed = Clock::now() - started;
    if (elapsed >= timings.hold_until) break;
    const auto rest = timings.hold_until - elapsed;
    const bool slept = co_await async::sleep_for(std::min<Clock::duration>(rest, kSlice), stopped.token());
    if (!slept || !usable(engine)) break;
  }
}

}  // namespace corvanta
