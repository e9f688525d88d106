#include "decoder/probe/probe_media.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>

#include "async/timeout.hpp"
#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "db/media_rows.hpp"
#include "decoder/probe/ffprobe_place.hpp"
#include "decoder/probe/ffprobe_run.hpp"
#include "decoder/probe/opened_file.hpp"
#include "decoder/probe/probe_json.hpp"
#include "decoder/probe/probe_lookup.hpp"
#include "decoder/probe/probe_queries.hpp"
#include "decoder/probe_sei/probe_sei.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/link_resolve.hpp"
#include "http_torrents/torrent_ops.hpp"

namespace corvanta::decoder {

namespace {

namespace asio = boost::asio;
using ProbeResult = Result<MediaProbeResult, ApiError>;

// Owned by the probe task: whatever way the task ends, its key leaves the
// running map, and waiters that got no outcome learn that it was aborted.
class ProbeGuard {
 public:
  ProbeGuard(std::string key, std::shared_ptr<InflightProbes> inflight,
             async::WatchSender<ProbeOutcome> sender)
      : key_(std::move(key)), inflight_(std::move(inflight)), sender_(std::move(sender)) {}
  ProbeGuard(ProbeGuard&& other) noexcept
      : key_(std::move(other.key_)),
        inflight_(std::move(other.inflight_)),
        sender_(other.sender_),
        completed_(other.completed_) {
    other.completed_ = true;
    other.inflight_.reset();
  }
  ProbeGuard(const ProbeGuard&) = delete;
  ProbeGuard& operator=(const ProbeGuard&) = delete;
  ProbeGuard& operator=(ProbeGuard&&) = delete;
  ~ProbeGuard() {
    if (!inflight_) return;
    leave();
    if (!completed_) sender_.send(ProbeOutcome(err(api_error(502, "Stream probe aborted"))));
  }

  // The key leaves the map before the outcome goes out, so no waiter that
  // wakes on it can still find this finished task; a failure to remember is
  // in place by then.
  void complete(ProbeResult outcome, bool remember_failure) {
    if (inflight_) {
      std::lock_guard lock(inflight_->mu);
      inflight_->running.erase(key_);
      if (remember_failure && !outcome) remember_probe_failure(*inflight_, key_, outcome.error());
    }
    inflight_.reset();
    completed_ = true;
    sender_.send(ProbeOutcome(std::move(outcome)));
  }

 private:
  void leave() {
    std::lock_guard lock(inflight_->mu);
    inflight_->running.erase(key_);
  }

  std::string key_;
  std::shared_ptr<InflightProbes> inflight_;
  async::WatchSender<ProbeOutcome> sender_;
  bool completed_ = false;
};

// The outcome of a probe task; a failed ffprobe run is remembered.
struct ProbeRun {
  ProbeResult outcome;
  bool remember_failure = false;
};

// Publishes the outcome and ends the guard (the key leaves the map).
void complete_probe(ProbeGuard guard, ProbeRun run) { guard.complete(std::move(run.outcome), run.remember_failure); }

ProbeRun ffprobe_failed(ApiError error) { return ProbeRun{err(std::move(error)), true}; }

using OutcomeReceiver = async::WatchReceiver<ProbeOutcome>;
using Clock = std::chrono::steady_clock;

ApiError probe_busy() { return api_busy(503, kProbeBusyMessage, kProbeRetryAfterSecs); }
ApiError probe_warming() { return api_busy(503, kProbeWarmingMessage, kProbeWarmingRetryAfterSecs); }

struct ProbeDeadlines {
  Clock::time_point run;                   // for a turn at the runs
  std::optional<Clock::time_point> answer;  // none: the task's end
};

// What ffprobe reads: the file's path in the torrent and its loopback URL.
struct ProbeInput {
  std::string path;
  std::string url;
};

// The file's path from the torrent's file list, once the metadata is there
// (awaited up to `wait` with everyone waiting for the torrent, counted for
// `asker`, else `no_metadata`): no ffprobe starts for a file the torrent
// does not have. A raised `cancel` ends the wait.
asio::awaitable<Result<std::string, ApiError>> listed_file_path(const AppState& state, const std::string& hash,
                                                                std::uint32_t file_index,
                                                                std::chrono::milliseconds wait, ApiError no_metadata,
                                                                const ProbeAsker& asker, async::CancelToken cancel) {
  auto flag = new_cancel_flag();
  async::CancelRegistration gone = cancel.on_cancel([flag] { flag->raise(); });
  WaitAsker waiter{asker.client, asker.credentials};
  auto status = co_await get_engine_torrent(state.engine, hash, wait.count(), flag, std::move(waiter));
  if (!status) co_return err(api_error_from_ffi(status.error()));
  if (cancel.cancelled()) co_return err(probe_warming());
  if (status->file_stats.empty()) co_return err(std::move(no_metadata));
  if (const auto* file = opened_file(status->file_stats, file_index)) co_return file->path;
  co_return err(api_not_found("no such file in the torrent"));
}

// All a probe needs before ffprobe, holding no place: the torrent held, the
// listener up and the file listed. The metadata is awaited as long as
// ffprobe would read (then 504), or until the request's own answer is due
// (then 503 kProbeWarmingMessage), or until the request goes away.
asio::awaitable<Result<ProbeInput, ApiError>> probe_input(SharedAppState state, std::string hash,
                                                          std::uint32_t file_index,
                                                          std::optional<Clock::time_point> answer,
                                                          ProbeAsker asker, async::CancelToken cancel) {
  auto resolved = co_await http_torrents::resolve_stream_link(state->ops, hash);
  if (!resolved) co_return err(std::move(resolved).error());
  if (state->listen_port == 0)
    co_return err(api_busy(503, "Server listener port not ready", kProbeWarmingRetryAfterSecs));
  auto url = loopback_stream_url(state->listen_port, hash, file_index);
  if (!url) co_return err(api_bad_request("Invalid torrent link or infohash"));
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFfprobeTimeLimit);
  ApiError no_metadata = api_error(504, "Stream probe timed out");
  if (answer) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*answer - Clock::now());
    if (left < wait) {
      wait = std::max(left, std::chrono::milliseconds(0));
      no_metadata = probe_warming();
    }
  }
  auto listed = co_await listed_file_path(*state, hash, file_index, wait, std::move(no_metadata), asker, cancel);
  if (!listed) co_return err(std::move(listed).error());
  co_return ProbeInput{std::move(*listed), std::move(*url)};
}

// The ffprobe runs of a file, in the place its task holds: the quick run
// where the container allows one, and when that left the tracks incomplete
// the full run straight after it, so a place is held only while ffprobe runs.
// A run that gave its place away is not remembered as a failure.
asio::awaitable<ProbeRun> run_ffprobes(const AppState& state, const ProbeInput& input, const ProbeRunPermit& place) {
  const bool unseekable = is_unseekable_container(input.path);
  if (is_fast_probe_container(input.path)) {
    auto quick = co_await run_ffprobe_in_place(state, quick_probe_budget(input.url, unseekable), place);
    if (!quick && place.give_way().cancelled()) co_return ProbeRun{std::move(quick)};
    if (!quick && quick.error().status == 504) co_return ffprobe_failed(std::move(quick).error());
    if (quick && is_probe_complete(*quick)) co_return ProbeRun{std::move(*quick)};
  }
  auto full = co_await run_ffprobe_in_place(state, full_probe_budget(input.url, unseekable), place);
  if (!full && place.give_way().cancelled()) co_return ProbeRun{std::move(full)};
  if (!full) co_return ffprobe_failed(std::move(full).error());
  co_return ProbeRun{std::move(*full)};
}

// Without a place: the HDR flags from the file's first bytes (within their
// own bound), then a result with tracks kept in memory and in the table.
asio::awaitable<void> complete_and_keep(SharedAppState state, std::string hash, std::uint32_t file_index,
                                        std::string key, std::string path, MediaProbeResult& result) {
  co_await complete_hdr_from_sei(state, std::move(hash), file_index, std::move(path), result);
  if (result.Tracks.empty()) co_return;
  probe_cache_put(*state, key, result);
  auto save = [key, text = probe_to_json(result)](Db& db) { return save_probe(db, key, text); };
  try {
    auto saved = co_await run_blocking(state->db, std::move(save));
    (void)saved;  // a failed save only costs a probe after a restart
  } catch (...) {
  }
}

// The place is held while ffprobe runs; the ticket, counting the task for
// its client, to the end.
asio::awaitable<void> probe_task(SharedAppState state, std::string hash, std::uint32_t file_index,
                                 std::string key, ProbeInput input, ProbeRunPermit permit, ProbeTaskTicket ticket,
                                 ProbeGuard guard) {
  ProbeRun run = co_await run_ffprobes(*state, input, permit);
  // The next probe in turn starts while this one scans.
  permit.release();
  if (run.outcome)
    co_await complete_and_keep(state, std::move(hash), file_index, key, std::move(input.path), *run.outcome);
  // Its client may start another before this one's waiters wake.
  ticket.release();
  complete_probe(std::move(guard), std::move(run));
}

// The task of `key` to wait on: the running one, or one this request
// starts. Starting counts for its client first (its requests of the file
// count once; beyond its share, busy at once), then the torrent and the
// file list are awaited without a place, in the torrent's shared metadata
// wait, until the request goes away, then a run is taken in the request's own turn, so a request never shares
// another client's refusal. While it waits for its turn, a task another
// request starts for the key ends the wait and is joined.
asio::awaitable<Result<OutcomeReceiver, ApiError>> join_or_start(SharedAppState state, std::string canonical,
                                                                 std::uint32_t file_index, std::string key,
                                                                 ProbeAsker asker, ProbeDeadlines deadlines,
                                                                 async::CancelToken cancel) {
  asio::any_io_executor ex = state->ops && state->ops->runtime
                                 ? state->ops->runtime
                                 : asio::any_io_executor(co_await asio::this_coro::executor);
  auto& inflight = *state->inflight_probes;
  std::optional<ProbeTaskTicket> ticket;
  std::optional<ProbeInput> input;
  for (;;) {
    // Looked up again after a wait: the task joined may have ended by now.
    if (auto hit = probe_cache_get(*state, key)) {
      async::WatchSender<ProbeOutcome> done{ProbeOutcome{std::move(*hit)}};
      co_return done.subscribe();
    }
    std::optional<OutcomeReceiver> receiver;
    std::optional<ApiError> failed;
    async::CancelSignal started;
    std::multimap<std::string, async::CancelSignal>::iterator awaiting;
    {
      std::lock_guard lock(inflight.mu);
      auto it = inflight.running.find(key);
      if (auto remembered = remembered_probe_failure(inflight, key)) {
        failed = std::move(remembered);
      } else if (it != inflight.running.end()) {
        receiver.emplace(it->second.subscribe());
      } else if (input) {
        awaiting = inflight.awaiting.emplace(key, started);
      }
    }
    if (failed) co_return err(std::move(*failed));
    if (receiver) co_return std::move(*receiver);
    if (!input) {
      auto admitted = inflight.tasks->admit(asker, key);
      if (!admitted) co_return err(probe_busy());
      ticket.emplace(std::move(*admitted));
      auto got = co_await probe_input(state, canonical, file_index, deadlines.answer, asker, cancel);
      if (!got) co_return err(std::move(got).error());
      input = std::move(*got);
      continue;
    }

    async::CancelRegistration gone = cancel.on_cancel([started] { started.cancel(); });
    auto permit = co_await inflight.runs->take(asker, deadlines.run, started.token());
    gone.reset();
    std::vector<async::CancelSignal> joiners;
    {
      std::lock_guard lock(inflight.mu);
      inflight.awaiting.erase(awaiting);
      auto it = inflight.running.find(key);
      if (!permit) {
        // Busy, gone, or ended by another request's start (joined next round).
      } else if (auto remembered = remembered_probe_failure(inflight, key)) {
        failed = std::move(remembered);
      } else if (it != inflight.running.end()) {
        receiver.emplace(it->second.subscribe());
      } else {
        async::WatchSender<ProbeOutcome> sender{ProbeOutcome{}};
        receiver.emplace(sender.subscribe());
        inflight.running.emplace(key, sender);
        ProbeGuard guard(key, state->inflight_probes, sender);
        asio::co_spawn(ex,
                       probe_task(state, canonical, file_index, key, std::move(*input), std::move(*permit),
                                  std::move(*ticket), std::move(guard)),
                       asio::detached);
        for (auto [first, last] = inflight.awaiting.equal_range(key); first != last; ++first)
          joiners.push_back(first->second);
      }
    }
    for (auto& joiner : joiners) joiner.cancel();
    if (failed) co_return err(std::move(*failed));
    if (receiver) co_return std::move(*receiver);
    if (cancel.cancelled() || !started.cancelled()) co_return err(probe_busy());
  }
}

// The outcome the task publishes; a raised token ends the wait with 503
// kProbeWarmingMessage.
asio::awaitable<ProbeResult> task_outcome(std::shared_ptr<OutcomeReceiver> receiver, async::CancelToken cancel) {
  for (;;) {
    ProbeOutcome now = receiver->borrow_and_update();
    if (now) co_return std::move(*now);
    if (!co_await receiver->changed(cancel)) {
      ProbeOutcome last = receiver->borrow();
      if (last) co_return std::move(*last);
      if (cancel.cancelled()) co_return err(probe_warming());
      co_return err(api_error(504, "Stream probe failed"));
    }
  }
}

// The probe of a file of an opened index (see opened_file_index).
asio::awaitable<ProbeResult> probe_opened_file(SharedAppState state, std::string canonical, std::uint32_t file_index,
                                               ProbeAsker asker, ProbeDeadlines deadlines,
                                               async::CancelToken cancel) {
  const std::string key = probe_cache_key(canonical, file_index);
  if (auto hit = co_await lookup_cached_probe(state, canonical, file_index)) co_return std::move(*hit);
  auto joined = co_await join_or_start(state, canonical, file_index, key, std::move(asker), deadlines, cancel);
  if (!joined) co_return err(std::move(joined).error());
  auto receiver = std::make_shared<OutcomeReceiver>(std::move(*joined));
  if (!deadlines.answer) co_return co_await task_outcome(receiver, cancel);
  auto outcome = [receiver](async::CancelToken t) { return task_outcome(receiver, t); };
  auto waited = co_await async::with_timeout(*deadlines.answer - std::chrono::steady_clock::now(), outcome);
  if (!waited) co_return err(probe_warming());
  co_return std::move(*waited);
}

}  // namespace

asio::awaitable<ProbeResult> probe_for_request(SharedAppState state, std::string hash, std::uint32_t file_index,
                                               ProbeAsker asker, async::CancelToken cancel) {
  const auto deadline = std::chrono::steady_clock::now() + kProbeRunWait;
  // The canonical form keys the probe and is all that reaches ffprobe's URL.
  auto canonical = auth::canonical_infohash(hash);
  if (!canonical) co_return err(api_bad_request("Invalid torrent link or infohash"));
  const std::uint32_t opened = co_await opened_file_index(state->engine, *canonical, file_index);
  const ProbeDeadlines deadlines{deadline, std::nullopt};
  co_return co_await probe_opened_file(std::move(state), std::move(*canonical), opened, std::move(asker), deadlines,
                                       std::move(cancel));
}

asio::awaitable<ProbeResult> probe_media(SharedAppState state, std::string hash, std::uint32_t file_index,
                                         std::chrono::steady_clock::duration wait, ProbeAsker asker,
                                         async::CancelToken cancel) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto canonical = auth::canonical_infohash(hash);
  if (!canonical) co_return err(api_bad_request("Invalid torrent link or infohash"));
  const std::uint32_t opened = co_await opened_file_index(state->engine, *canonical, file_index);
  const ProbeDeadlines deadlines{deadline, deadline};
  co_return co_await probe_opened_file(std::move(state), std::move(*canonical), opened, std::move(asker), deadlines,
                                       std::move(cancel));
}

}  // namespace corvanta::decoder
