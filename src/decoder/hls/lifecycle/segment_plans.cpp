/*
 * Finds the segment plan of a torrent's file, trying in turn the in-memory plan cache, the plan
 * text in the database, a keyframe index read from the file itself, and last uniform segments cut
 * from a known duration. An indexed plan goes into both stores, so a later request can end at one
 * of the first two steps; a uniform one is returned but not stored, which leaves the next load
 * free to try the index again. The background task does the same indexing after a delay and hands
 * its result to the stores alone, not to the session that asked for it.
 */
#include "decoder/hls/lifecycle/segment_plans.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>

#include "async/timeout.hpp"
#include "db/blocking.hpp"
#include "db/media_rows.hpp"
#include "decoder/keyframes/keyframe_source.hpp"
#include "keyframes/mod.hpp"
#include "lib/step_trace.hpp"

namespace corvanta::decoder {

namespace {

bool counts(const std::optional<double>& duration) {
  return duration && std::isfinite(*duration) && *duration > 0;
}

// Applied to reads as well as writes: a plan of 1.0 s in a store is a miss, one of 1.5 s is used.
bool worth_keeping(const media::SegmentPlan& plan) { return plan.total_duration_sec > 1; }

ApiError too_long(const media::PlanTooLong& e) {
  return api_error(422, media::plan_too_long_message(e.duration_sec));
}

// A usable plan stored under the key; every failure is a miss.
boost::asio::awaitable<media::SharedPlan> stored_plan(const Db& db, std::string key) {
  auto load = [key](Db& d) { return load_keyframe_plan(d, key); };
  auto text = co_await run_blocking(db, std::move(load));
  // The size is checked before parsing, so an overlong text costs no parse.
  if (!text || !*text || (*text)->size() > kLongestStoredPlanText) co_return nullptr;
  auto plan = media::segment_plan_from_json(**text);
  if (!plan || !worth_keeping(*plan) || !media::plan_is_usable(*plan)) co_return nullptr;
  co_return std::make_shared<const media::SegmentPlan>(std::move(*plan));
}

}  // namespace

// Names the plan in the cache and the database alike: hash "abc" with file 2 gives "abc:2". With
// another format, rows already stored would no longer be found.
std::string plan_key(std::string_view hash, std::uint32_t file_index) {
  return std::string(hash) + ":" + std::to_string(file_index);
}

boost::asio::awaitable<void> persist_segment_plan(SharedAppState state, std::string key,
                                                  media::SharedPlan plan) {
  std::string text = media::segment_plan_to_json(*plan);
  auto save = [key, text = std::move(text)](Db& d) { return save_keyframe_plan(d, key, text); };
  (void)co_await run_blocking(state->db, std::move(save));
  // Reached even when the save failed, since its result is dropped: the plan is then kept in
  // memory only.
  state->plan_cache->insert(key, std::move(plan));
}

boost::asio::awaitable<Result<media::SharedPlan, ApiError>> load_segment_plan(
    SharedAppState state, std::string hash, std::uint32_t file_index, std::int64_t start,
    std::optional<double> known_duration) {
  const std::string key = plan_key(hash, file_index);
  const TracedScope traced("plan");
  if (auto cached = state->plan_cache->find(key); cached && worth_keeping(*cached))
    co_return cached;
  if (auto stored = co_await stored_plan(state->db, key)) {
    state->plan_cache->insert(key, stored);
    co_return stored;
  }

  const bool known = counts(known_duration);
  // From the start with a known duration, a uniform plan can stand in, and build_session then has
  // the index made in the background. A start at 90, or no duration, takes the other limit.
  const auto limit = known && start == 0 ? kPlanLimitFromStart : kPlanLimitOtherwise;
  {
    // The source, and with it the engine stream, ends with this block.
    auto source = co_await open_keyframe_source(state, hash, file_index, limit);
    if (source) {
      auto outcome = co_await index_keyframes(*source, known_duration, limit);
      if (outcome) {
        // A file that is too long ends here with 422; only a missing source or outcome falls
        // through to the uniform plan.
        if (auto* e = std::get_if<media::PlanTooLong>(&*outcome)) co_return err(too_long(*e));
        auto plan = std::make_shared<const media::SegmentPlan>(
            std::move(std::get<media::SegmentPlan>(*outcome)));
        if (plan->indexed && worth_keeping(*plan)) co_await persist_segment_plan(state, key, plan);
        co_return plan;
      }
    }
  }
  // Without a duration there is nothing to cut uniformly.
  if (!known) co_return err(api_error(504, "Timed out waiting for media metadata"));
  auto uniform = media::plan_uniform_segments_checked(*known_duration);
  if (auto* e = std::get_if<media::PlanTooLong>(&uniform)) co_return err(too_long(*e));
  co_return std::make_shared<const media::SegmentPlan>(
      std::move(std::get<media::SegmentPlan>(uniform)));
}

boost::asio::awaitable<void> plan_task(std::weak_ptr<const AppState> weak_state,
                                       PlanTaskSession session, std::uint32_t file_index,
                                       std::optional<double> known_duration,
                                       PlanTaskTiming timing) {
  auto stopped = [&session] { return session.stopped && session.stopped(); };
  // Shutdown ends the wait: a pending timer would keep the runtime, and so
  // the process, alive for the rest of it.
  async::CancelToken stopping;
  // The strong pointer lives only for this statement, so the sleep below doesn't keep the state
  // alive.
  if (auto state = weak_state.lock(); state && state->hls) stopping = state->hls->stopping.token();
  if (!co_await async::sleep_for(timing.delay, stopping) || stopped()) co_return;
  auto state = weak_state.lock();
  if (!state) co_return;
  IndexOutcome outcome;
  {
    auto source = co_await open_keyframe_source(state, session.hash, file_index, timing.limit);
    if (!source) co_return;
    outcome = co_await index_keyframes(*source, known_duration, timing.limit);
  }
  if (!outcome) co_return;
  auto* plan = std::get_if<media::SegmentPlan>(&*outcome);
  // Asked again because the session may have ended during the indexing; its plan is then dropped.
  if (!plan || stopped() || !plan->indexed || !worth_keeping(*plan)) co_return;
  co_await persist_segment_plan(state, plan_key(session.hash, file_index),
                                std::make_shared<const media::SegmentPlan>(std::move(*plan)));
}

void spawn_plan_task(SharedAppState state, PlanTaskSession session, std::uint32_t file_index,
                     std::optional<double> known_duration, PlanTaskTiming timing) {
  auto runtime = state->ops->runtime;
  // The task receives the state as a weak pointer, so a pending one doesn't prolong its life.
  boost::asio::co_spawn(runtime,
                        plan_task(state, std::move(session), file_index, known_duration, timing),
                        boost::asio::detached);
}

}  // namespace corvanta::decoder
