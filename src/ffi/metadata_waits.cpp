/*
 * Shares one engine wait among the askers of a torrent and rations the places for such waits
 * between clients. Joining with a new torrent asks turns_ for a place; a run that may start is
 * noted in a Starts list under mu_ and launched once the lock is let go. When the runner reports
 * back, the place is freed, the watch that tickets listen on turns true and queued torrents get
 * their chance. Dropping a ticket removes its asker, which may stop the run or pass its place on.
 */
#include "ffi/metadata_waits.hpp"

#include <algorithm>
#include <optional>

#include "async/timeout.hpp"
#include "async/watch.hpp"
#include "lib/fair_share.hpp"

namespace corvanta {

// Kept alive by the map, the queue, tickets and done callbacks alike, so it can outlive its map
// entry; gone tells late callers that the bookkeeping is over. Apart from the settled watch, its
// changing fields are guarded by mu_.
struct MetadataWaits::Torrent {
  std::string hash;
  MetadataRunner runner;
  std::map<std::uint64_t, WaitAsker> askers;
  std::uint64_t turn = 0;       // its id at the turns, while queued
  std::uint64_t started = 0;    // when its engine wait began; 0: none runs
  WaitAsker holder;             // whom its place counts for
  SharedCancelFlag flag;        // of the engine wait running
  async::WatchSender<bool> settled{false};
  bool gone = false;            // left the map: settled or nobody asks
};

// The weak pointer lets a ticket outlive the MetadataWaits without keeping it alive; the torrent
// pointer keeps the watch's sender there for the receiver.
struct MetadataWaitTicket::State {
  std::weak_ptr<MetadataWaits> waits;
  MetadataWaits::TorrentPtr torrent;
  std::uint64_t asker = 0;
  std::optional<async::WatchReceiver<bool>> settled;
};

MetadataWaitTicket& MetadataWaitTicket::operator=(MetadataWaitTicket&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Moving state_ out first makes a second call, or a call on an empty ticket, do nothing.
void MetadataWaitTicket::leave() {
  auto state = std::move(state_);
  if (!state) return;
  if (auto waits = state->waits.lock()) waits->leave(state->torrent, state->asker);
}

boost::asio::awaitable<bool> MetadataWaitTicket::settled_within(std::chrono::milliseconds slice,
                                                                 async::CancelToken cancel) {
  // The local copy keeps the receiver alive if the ticket is moved or dropped while this coroutine
  // is suspended. An empty ticket counts as settled.
  auto state = state_;
  if (!state || state->settled->borrow()) co_return true;
  // Named before the co_await: g++ 12 destroys a closure temporary of a
  // co_await expression twice.
  auto wait = [state, cancel](async::CancelToken limit) -> boost::asio::awaitable<bool> {
    // One signal joins both reasons to stop, because changed() takes a single token. The flag is
    // read again after the loop, so a settling that coincides with the limit is still seen there.
    async::CancelSignal either;
    auto by_limit = limit.on_cancel([either] { either.cancel(); });
    auto by_caller = cancel.on_cancel([either] { either.cancel(); });
    while (!state->settled->borrow())
      if (!co_await state->settled->changed(either.token())) break;
    co_return state->settled->borrow();
  };
  auto got = co_await async::with_timeout(slice, std::move(wait));
  co_return got && *got;
}

bool MetadataWaitTicket::running() const {
  if (!state_) return false;
  auto waits = state_->waits.lock();
  if (!waits) return false;
  std::lock_guard lock(waits->mu_);
  return state_->torrent->started != 0;
}

std::shared_ptr<MetadataWaits> MetadataWaits::create(std::size_t places) {
  // The constructor is private, which rules out make_shared; shared ownership is needed because
  // join and start_all call weak_from_this.
  return std::shared_ptr<MetadataWaits>(new MetadataWaits(places));
}

// Every place may go to one client while nobody else asks; while others
// do, an even split. The askers are bounded by their callers, so the queue
// is not.
MetadataWaits::MetadataWaits(std::size_t places)
    : turns_(fair::TurnLimits{.at_once = places,
                              .client_running = places,
                              .even_split = true,
                              .waiting = fair::kUncapped}) {}

MetadataWaitTicket MetadataWaits::join(const std::string& hash, WaitAsker asker, MetadataRunner runner) {
  Starts starts;
  auto state = std::make_shared<MetadataWaitTicket::State>();
  {
    std::lock_guard lock(mu_);
    // operator[] leaves a null pointer for an unknown hash, which marks the torrent as fresh. A
    // later asker finds the entry filled and its own runner is dropped unused.
    TorrentPtr& slot = torrents_[hash];
    const bool fresh = !slot;
    if (fresh) {
      slot = std::make_shared<Torrent>();
      slot->hash = hash;
      slot->runner = std::move(runner);
      slot->holder = asker;
    }
    // Copied out of the map, since the erase below would leave slot dangling.
    TorrentPtr torrent = slot;
    state->waits = weak_from_this();
    state->torrent = torrent;
    state->asker = next_id_++;
    state->settled = torrent->settled.subscribe();
    torrent->askers.emplace(state->asker, std::move(asker));
    // After close the map was emptied, so the torrent made here is settled at once and its runner
    // is never called. The caller still gets a normal ticket, one that reads as settled.
    if (closed_) {
      torrents_.erase(hash);
      torrent->gone = true;
      torrent->settled.send(true);
    } else if (fresh) {
      arrive(torrent, starts);
    }
  }
  start_all(starts);
  return MetadataWaitTicket(std::move(state));
}

void MetadataWaits::leave(const TorrentPtr& torrent, std::uint64_t asker) {
  Starts starts;
  {
    std::lock_guard lock(mu_);
    auto it = torrent->askers.find(asker);
    if (it == torrent->askers.end()) return;
    // Compared by client and not by asker id: if one client holds two tickets and drops one, the
    // other still justifies the place and nothing is handed over.
    const bool was_holder = it->second.client == torrent->holder.client;
    torrent->askers.erase(it);
    if (torrent->gone) return;
    if (torrent->askers.empty()) {
      // The place is freed as soon as the flag is raised, not when the engine returns; the late
      // done() then finds gone set and counts nothing twice. A queued torrent only has its turn
      // withdrawn.
      if (torrent->started != 0) stop_run(*torrent);
      else if (turns_.leave(torrent->turn)) queued_.erase(torrent->turn);
      torrent->gone = true;
      torrents_.erase(torrent->hash);
      grant(starts);
    } else if (was_holder &&
               std::none_of(torrent->askers.begin(), torrent->askers.end(),
                            [&](const auto& a) { return a.second.client == torrent->holder.client; })) {
      hand_over(torrent, starts);
    }
  }
  start_all(starts);
}

// Its place counts for one who still asks: kept running when that one may
// hold it now, else stopped and queued in its name.
void MetadataWaits::hand_over(const TorrentPtr& torrent, Starts& starts) {
  if (torrent->started == 0) {
    if (turns_.leave(torrent->turn)) queued_.erase(torrent->turn);
    torrent->holder = torrent->askers.begin()->second;
    arrive(torrent, starts);
    return;
  }
  // Saved because release_place clears it. The release must also come before the holder changes,
  // as it takes the run off the count of the old holder's client.
  const SharedCancelFlag flag = torrent->flag;
  release_place(*torrent);
  torrent->holder = torrent->askers.begin()->second;
  torrent->turn = next_id_++;
  const fair::Arrived again = turns_.arrive(torrent->turn, torrent->holder.client, torrent->holder.credentials);
  if (again.arrival == fair::Arrival::runs) {
    // With the same flag kept, the done() of the running engine wait still matches in run_ended
    // and settles the torrent.
    torrent->started = next_id_++;
    torrent->flag = flag;  // the engine wait goes on
  } else {
    if (flag) flag->raise();
    queued_.emplace(torrent->turn, torrent);
    give_way_to(torrent->holder, starts);
  }
  grant(starts);
}

// The holder must be set before this call, since the turn is asked for in its name. Each arrival
// takes a new turn id, the key that links turns_ to queued_.
void MetadataWaits::arrive(const TorrentPtr& torrent, Starts& starts) {
  torrent->turn = next_id_++;
  const fair::Arrived arrived = turns_.arrive(torrent->turn, torrent->holder.client, torrent->holder.credentials);
  if (arrived.arrival == fair::Arrival::runs) {
    start_run(torrent, starts);
    return;
  }
  queued_.emplace(torrent->turn, torrent);
  give_way_to(torrent->holder, starts);
}

// With every place taken, the holder that gives way to the newcomer stops
// its wait and queues again, and the place goes to the next in turn.
void MetadataWaits::give_way_to(const WaitAsker& newcomer, Starts& starts) {
  // While a place is still free nobody has to yield.
  if (turns_.running() < turns_.limits().at_once) return;
  std::vector<TorrentPtr> runs;
  for (const auto& [hash, t] : torrents_)
    if (t->started != 0) runs.push_back(t);
  // Of equals, the newest wait gives way.
  std::sort(runs.begin(), runs.end(), [](const TorrentPtr& a, const TorrentPtr& b) { return a->started > b->started; });
  auto standing = [this](const TorrentPtr& t) {
    return fair::Standing{turns_.running_for(t->holder.client), t->holder.credentials};
  };
  auto yielding = fair::pick_giving_way(
      runs.begin(), runs.end(), fair::Standing{turns_.running_for(newcomer.client), newcomer.credentials}, standing);
  if (yielding == runs.end()) return;
  TorrentPtr stopped = *yielding;
  stop_run(*stopped);
  // Granted before the stopped torrent arrives again, so it cannot be handed back the place it
  // just gave up ahead of those already queued.
  grant(starts);
  stopped->turn = next_id_++;
  const fair::Arrived again = turns_.arrive(stopped->turn, stopped->holder.client, stopped->holder.credentials);
  if (again.arrival == fair::Arrival::runs) start_run(stopped, starts);
  else queued_.emplace(stopped->turn, stopped);
}

void MetadataWaits::stop_run(Torrent& torrent) {
  if (torrent.flag) torrent.flag->raise();
  release_place(torrent);
}

// Clearing the flag cuts the tie to the old run: its done() no longer matches. Call it once per
// counted run and before changing the holder.
void MetadataWaits::release_place(Torrent& torrent) {
  torrent.flag.reset();
  torrent.started = 0;
  turns_.finish(torrent.holder.client);
}

void MetadataWaits::start_run(const TorrentPtr& torrent, Starts& starts) {
  // next_id_ starts at 1, so started is never 0 here, and a higher value means a later start. The
  // flag is new for each run because run_ended tells runs apart by it.
  torrent->started = next_id_++;
  torrent->flag = new_cancel_flag();
  // The flag travels with the torrent: once the lock is let go another thread may stop this run
  // and clear torrent->flag, yet the runner must get the flag of this very start, raised or not.
  starts.emplace_back(torrent, torrent->flag);
}

void MetadataWaits::grant(Starts& starts) {
  for (std::uint64_t id : turns_.grant()) {
    auto it = queued_.find(id);
    if (it == queued_.end()) continue;
    TorrentPtr torrent = it->second;
    queued_.erase(it);
    start_run(torrent, starts);
  }
}

void MetadataWaits::settle(const TorrentPtr& torrent) {
  torrent->gone = true;
  auto it = torrents_.find(torrent->hash);
  // The pointer is compared too, so an entry made later for the same hash would stay.
  if (it != torrents_.end() && it->second == torrent) torrents_.erase(it);
  torrent->settled.send(true);
}

void MetadataWaits::run_ended(const TorrentPtr& torrent, const SharedCancelFlag& flag) {
  Starts starts;
  {
    std::lock_guard lock(mu_);
    // A wait stopped meanwhile was counted off when it was stopped.
    if (torrent->gone || torrent->flag != flag) return;
    release_place(*torrent);
    settle(torrent);
    grant(starts);
  }
  start_all(starts);
}

// Must be called without mu_: a runner that cannot start calls done() at once, and run_ended would
// then lock the same non-recursive mutex. The callback holds only a weak pointer, so an engine
// wait does not keep this object alive.
void MetadataWaits::start_all(Starts& starts) {
  std::weak_ptr<MetadataWaits> weak = weak_from_this();
  for (auto& [torrent, flag] : starts) {
    auto done = [weak, torrent, flag]() {
      if (auto self = weak.lock()) self->run_ended(torrent, flag);
    };
    torrent->runner(flag, std::move(done));
  }
  starts.clear();
}

void MetadataWaits::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [hash, torrent] : torrents_) {
    if (torrent->flag) torrent->flag->raise();
    // Setting gone makes later leave and run_ended calls return early, so they never touch the
    // fresh turns_ made below.
    torrent->gone = true;
    torrent->settled.send(true);
  }
  torrents_.clear();
  queued_.clear();
  turns_ = fair::Turns(turns_.limits());
}

std::size_t MetadataWaits::running() const {
  std::lock_guard lock(mu_);
  // Counts places, not engine calls: a stopped wait drops out here before the engine has returned.
  return turns_.running();
}

std::size_t MetadataWaits::queued() const {
  std::lock_guard lock(mu_);
  return queued_.size();
}

std::size_t MetadataWaits::askers() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [hash, torrent] : torrents_) n += torrent->askers.size();
  return n;
}

}  // namespace corvanta
