/*
 * Bounds the ffprobe runs by parking each coroutine that has to wait and resuming it with a permit
 * or a refusal. turns_ decides who runs, while waiting_ and running_ hold what belongs to each id,
 * all under mu_. A dropped permit comes back through give_back, which hands the free place on.
 * Meanwhile a timer chain looks for stalled runs that should make room. Handlers are completed and
 * signals raised after mu_ is released, since what they wake may call back in here.
 */
#include "app_state/probe_runs.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "async/parked_handler.hpp"
#include "async/timeout.hpp"
#include "lib/fair_share.hpp"

namespace corvanta::decoder {

using RunOutcome = Result<ProbeRunPermit, ProbeRunRefusal>;

// Whoever takes this out of waiting_ under the lock is the one that completes the handler, so
// permit, deadline, cancel and displacement cannot answer twice.
struct ProbeRuns::Waiting {
  ProbeAsker asker;
  async::detail::ParkedHandler<RunOutcome> handler;
  async::CancelRegistration registration;
  std::shared_ptr<async::detail::RaceTimer> timer;  // its deadline
};

void ProbeRunPermit::release() {
  // Moving runs_ out makes a second call do nothing, so an explicit release followed by the
  // destructor gives the place back once.
  if (auto runs = std::move(runs_)) runs->give_back(run_, client_);
}

// Defined here because destroying waiting_ needs the complete Waiting type, which the header only
// declares.
ProbeRuns::ProbeRuns() = default;
ProbeRuns::~ProbeRuns() = default;

boost::asio::awaitable<RunOutcome> ProbeRuns::take(ProbeAsker asker, std::chrono::steady_clock::time_point deadline,
                                                   async::CancelToken cancel) {
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  auto initiate = [self, ex, asker = std::move(asker), deadline, cancel](auto handler) mutable {
    async::detail::ParkedHandler<RunOutcome> parked(std::move(handler));
    std::unique_lock lock(self->mu_);
    const std::uint64_t id = self->next_id_++;
    // The cancel callback ends in leave, which locks mu_, so the lock is not held while
    // registering.
    lock.unlock();
    // Registered before the turn is asked for: a raise from now on either
    // finds the waiter or is seen below.
    std::weak_ptr<ProbeRuns> weak = self;
    async::CancelRegistration registration = cancel.on_cancel([weak, id] {
      if (auto runs = weak.lock()) runs->leave(id, ProbeRunRefusal::Cancelled);
    });
    lock.lock();
    // A raise before this point found no waiter in leave and did nothing, so it has to be caught
    // here, before turns_ knows the id.
    if (cancel.cancelled()) {
      lock.unlock();
      parked.complete(err(ProbeRunRefusal::Cancelled));
      return;
    }
    const bool may_wait = std::chrono::steady_clock::now() < deadline;
    const fair::Arrived arrived = self->turns_.arrive(id, asker, may_wait);
    if (arrived.arrival == fair::Arrival::runs) {
      ProbeRunPermit permit = self->start_run(id, asker);
      lock.unlock();
      parked.complete(std::move(permit));
      return;
    }
    // The displaced waiter leaves the map under the lock, so its own deadline or cancel finds
    // nothing any more; it is answered below, after the unlock.
    std::unique_ptr<Waiting> displaced;
    if (arrived.displaced) {
      auto it = self->waiting_.find(*arrived.displaced);
      if (it != self->waiting_.end()) {
        displaced = std::move(it->second);
        self->waiting_.erase(it);
      }
    }
    if (arrived.arrival == fair::Arrival::refused) {
      lock.unlock();
      parked.complete(err(ProbeRunRefusal::Busy));
    } else {
      auto timer = std::make_shared<async::detail::RaceTimer>(ex);
      timer->timer.expires_at(deadline);
      // The lock is held until the waiter is in the map, so a deadline that fires at once blocks
      // in leave and then finds it.
      timer->timer.async_wait([weak, id](boost::system::error_code ec) {
        if (ec) return;
        if (auto runs = weak.lock()) runs->leave(id, ProbeRunRefusal::Busy);
      });
      self->waiting_.emplace(
          id, std::make_unique<Waiting>(Waiting{asker, std::move(parked), std::move(registration), timer}));
      self->watch_stalls(ex);
      lock.unlock();
    }
    if (displaced) {
      displaced->timer->cancel_from_anywhere(displaced->timer);
      displaced->handler.complete(err(ProbeRunRefusal::Busy));
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(RunOutcome)>(
      std::move(initiate), boost::asio::use_awaitable);
}

ProbeRunPermit ProbeRuns::start_run(std::uint64_t id, const ProbeAsker& asker) {
  // Creates the run's entry with a fresh ReadWatch and signal. The permit shares both, so stall
  // checks see the reads made under it.
  Running& run = running_[id];
  run.asker = asker;
  return ProbeRunPermit(shared_from_this(), id, asker.client, run.reads, run.give_way.token());
}

// Permits are made under the lock but delivered after it, because a resumed coroutine may drop its
// permit and enter give_back, which locks mu_ again.
void ProbeRuns::hand_out(std::unique_lock<std::mutex>& lock) {
  std::vector<std::pair<std::unique_ptr<Waiting>, ProbeRunPermit>> served;
  for (std::uint64_t id : turns_.grant()) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) continue;
    ProbeRunPermit permit = start_run(id, it->second->asker);
    served.emplace_back(std::move(it->second), std::move(permit));
    waiting_.erase(it);
  }
  lock.unlock();
  for (auto& [w, permit] : served) {
    w->timer->cancel_from_anywhere(w->timer);
    w->handler.complete(std::move(permit));
  }
}

void ProbeRuns::give_back(std::uint64_t run, const std::string& client) {
  std::unique_lock lock(mu_);
  running_.erase(run);
  // Once the run told to give way is gone, a later look may choose another.
  if (giving_way_ == run) giving_way_.reset();
  turns_.finish(client);
  hand_out(lock);
}

std::optional<async::CancelSignal> ProbeRuns::stalled_run_giving_way() {
  // One run at a time: until the chosen one has given its place back, telling another could free
  // two places for one waiter.
  if (giving_way_) return std::nullopt;
  const auto next = turns_.next_waiting();
  if (!next) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::map<std::uint64_t, Running>::iterator> stalled;
  // With a look every 250 ms, a read that has waited 900 ms is passed over and counts at the next
  // look, at about 1150 ms.
  for (auto it = running_.begin(); it != running_.end(); ++it)
    if (it->second.reads->stalled_for(now) >= kStalledReadsGiveWay) stalled.push_back(it);
  // Oldest run first among equals.
  auto gives = fair::pick_giving_way(stalled.begin(), stalled.end(), *next, [this](auto it) {
    return fair::Standing{turns_.running_for(it->second.asker.client), it->second.asker.credentials};
  });
  // With no suitable run giving_way_ stays empty, so the next look tries again.
  if (gives == stalled.end()) return std::nullopt;
  giving_way_ = (*gives)->first;
  return (*gives)->second.give_way;
}

void ProbeRuns::watch_stalls(boost::asio::any_io_executor ex) {
  // One chain of looks serves all waiters, however many join.
  if (watching_stalls_) return;
  watching_stalls_ = true;
  look_at_stalls(std::move(ex));
}

void ProbeRuns::look_at_stalls(boost::asio::any_io_executor ex) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, kStallLook);
  std::weak_ptr<ProbeRuns> weak = weak_from_this();
  // The handler holds its own timer, which keeps it alive until it fires, but holds the runs
  // weakly, so a pending look does not prolong their life.
  timer->async_wait([weak, ex, timer](boost::system::error_code ec) {
    auto runs = weak.lock();
    if (!runs) return;
    std::unique_lock lock(runs->mu_);
    // The chain ends when nobody waits. The flag is cleared under the same lock that take holds
    // while queueing, so the next waiter starts a new chain.
    if (ec || runs->turns_.waiting() == 0) {
      runs->watching_stalls_ = false;
      return;
    }
    auto giving_way = runs->stalled_run_giving_way();
    runs->look_at_stalls(ex);
    lock.unlock();
    if (giving_way) giving_way->cancel();
  });
}

void ProbeRuns::leave(std::uint64_t id, ProbeRunRefusal why) {
  std::unique_lock lock(mu_);
  auto it = waiting_.find(id);
  // The id is gone if a permit, a displacement or the other of deadline and cancel came first.
  if (it == waiting_.end()) return;
  std::unique_ptr<Waiting> gone = std::move(it->second);
  waiting_.erase(it);
  turns_.leave(id);
  // A client that stops waiting may widen the others' shares.
  hand_out(lock);
  gone->timer->cancel_from_anywhere(gone->timer);
  gone->handler.complete(err(why));
}

std::size_t ProbeRuns::running() const {
  std::lock_guard lock(mu_);
  return turns_.running();
}

std::size_t ProbeRuns::waiting() const {
  std::lock_guard lock(mu_);
  return turns_.waiting();
}

}  // namespace corvanta::decoder
