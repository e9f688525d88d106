/*
 * Keeps the state of HLS sessions: when each was last used, its progress count, the budget unit
 * its children draw on, and the registry's map from key to session. A session gets its unit
 * through hold_unit(), lends it or a spare one out through child_share() and gives it up through
 * release_unit(), with one mutex guarding the change. The registry stops nothing itself: sessions
 * displaced by insert() or taken by the take_ methods go back to the caller, who stops them once
 * the lock is free.
 */
#include "hls/session.hpp"

#include <algorithm>
#include <cmath>

namespace corvanta::media {

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string hls_session_key(const HlsRequest& request) {
  std::string key = ascii_lower(request.hash) + ":" + std::to_string(request.file_index) + ":" +
                    std::to_string(request.audio);
  // An empty sid counts as none. Hash "AB", file 1, audio 0, sid "x" and client "c" give
  // "ab:1:0:x@c".
  if (request.sid && !request.sid->empty()) key += ":" + *request.sid;
  if (!request.client.empty()) key += "@" + request.client;
  return key;
}

std::uint64_t session_window(const SegmentPlan& plan) {
  const double count = static_cast<double>(std::max<std::size_t>(plan.segments.size(), 1));
  const double mean = plan.total_duration_sec / count;
  // A mean of 4 s gives 12 segments; 10 s gives 5, raised to 6; 2 s gives 24, cut to 16. NaN has
  // to become a number before the cast, and ends up as 6.
  const double w = std::round(48.0 / std::max(mean, 1.0));  // NaN stays NaN
  const double clamped = std::isnan(w) ? 0.0 : w;
  return static_cast<std::uint64_t>(std::clamp(clamped, 6.0, 16.0));
}

// `facts` is declared before `store`, so it is already filled when the store's client is read from
// it; `f` itself has been moved from by then.
HlsSession::HlsSession(HlsSessionFacts f, std::shared_ptr<const SegmentPlan> p, std::uint64_t win,
                       std::uint64_t behind, std::int64_t start_segment, std::uint64_t gen,
                       boost::asio::any_io_executor ex, std::shared_ptr<StoreBudget> store_budget)
    : facts(std::move(f)),
      store(std::move(store_budget), facts.client),
      plan(std::move(p)),
      requested(start_segment),
      generation(gen),
      window(win),
      keep_behind(behind),
      executor(std::move(ex)) {}

// The atomic increment gives each call its own count to send, even when two threads signal at
// once.
void HlsSession::signal_progress() { progress_.send(++progress_count_); }

void HlsSession::touch() {
  std::lock_guard lock(access_mu_);
  last_access_ = Clock::now();
}

Clock::duration HlsSession::idle_time() const { return Clock::now() - last_used(); }

Clock::time_point HlsSession::last_used() const {
  std::lock_guard lock(access_mu_);
  return last_access_;
}

namespace {
// The session's own unit while one child runs on it.
struct OwnUnitShare {
  std::shared_ptr<HlsBudgetUnit> unit;
  // Shared with the session rather than pointing into it, so the destructor can still clear the
  // flag after the session is gone.
  std::shared_ptr<std::atomic<bool>> busy;
  ~OwnUnitShare() { busy->store(false); }
};
}  // namespace

void HlsSession::hold_unit(std::shared_ptr<HlsBudget> budget, std::shared_ptr<HlsBudgetUnit> unit) {
  std::lock_guard lock(unit_mu_);
  budget_ = std::move(budget);
  unit_ = std::move(unit);
}

Result<std::shared_ptr<void>, HlsSession::ChildRefused> HlsSession::child_share() {
  std::lock_guard lock(unit_mu_);
  // A dummy non-null pointer, so that an unbudgeted session also gets a share to hold.
  if (!budget_) return std::shared_ptr<void>(std::make_shared<bool>(false));
  if (stopped.load() || !unit_) return err(ChildRefused::stopped);
  // exchange() returns the old value, so only one caller at a time sees false and gets the own
  // unit. The flag clears when the last copy of that share goes; until then further children need
  // a spare unit.
  if (!own_unit_busy_->exchange(true)) return std::shared_ptr<void>(std::make_shared<OwnUnitShare>(unit_, own_unit_busy_));
  auto spare = budget_->take_spare(facts.client);
  if (!spare) return err(ChildRefused::budget_spent);
  return std::shared_ptr<void>(std::move(*spare));
}

void HlsSession::end_startup() {
  std::lock_guard lock(unit_mu_);
  if (unit_) unit_->end_startup();
}

void HlsSession::release_unit() {
  std::shared_ptr<HlsBudgetUnit> unit;
  {
    std::lock_guard lock(unit_mu_);
    unit = std::move(unit_);
    unit_.reset();
  }
  // Runs after unit_mu_ is released. A second call finds unit_ empty and does nothing.
  if (unit) unit->release_client();
}

// A stopped session that is still in the map is returned too; the caller has to check `stopped`.
SharedSession HlsRegistry::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

SharedSession HlsRegistry::insert(const std::string& key, SharedSession fresh, std::vector<SharedSession>& stop,
                                  Clock::duration idle_gives_way) {
  std::lock_guard lock(mu_);
  auto present = sessions_.find(key);
  if (present != sessions_.end() && !present->second->stopped) {
    stop.push_back(std::move(fresh));
    return present->second;
  }
  // Replacing a stopped session under the same key does not grow the map, so the limit is not
  // applied then.
  if (sessions_.size() >= kMaxLiveSessions && present == sessions_.end()) {
    std::vector<HlsHolding> holdings;
    // Runs parallel to `holdings`, so the index chosen below leads back to the map entry.
    std::vector<std::map<std::string, SharedSession>::iterator> where;
    HlsHeld held;
    // One instant for all, so that the order of last use is kept.
    const auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const HlsSession& s = *it->second;
      holdings.push_back({s.facts.client, s.facts.credentials, false, now - s.last_used()});
      where.push_back(it);
      if (!s.facts.client.empty()) ++held[s.facts.client];
    }
    const auto giving = holding_giving_way(holdings, held, {fresh->facts.client, fresh->facts.credentials},
                                           {kMaxLiveSessions, kClientUnits, idle_gives_way});
    if (!giving) {
      stop.push_back(std::move(fresh));
      return nullptr;
    }
    // The pointer is copied out before the erase; otherwise the caller would have nothing left to
    // stop.
    stop.push_back(where[*giving]->second);
    sessions_.erase(where[*giving]);
  }
  auto& slot = sessions_[key];
  // Only a stopped session can still sit in the slot here; it is handed over as well.
  if (slot) stop.push_back(slot);
  slot = fresh;
  return fresh;
}

std::vector<SharedSession> HlsRegistry::sessions() const {
  std::vector<SharedSession> all;
  std::lock_guard lock(mu_);
  for (const auto& [key, s] : sessions_) all.push_back(s);
  return all;
}

bool HlsRegistry::remove(const SharedSession& s) {
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->second == s) {
      sessions_.erase(it);
      return true;
    }
  return false;
}

SharedSession HlsRegistry::remove_dead(const std::string& key, const SharedSession& dead) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  // Compares the session, not just the key: another caller may have put a new one there since
  // `dead` was looked up, and that one must stay.
  if (it->second == dead) {
    sessions_.erase(it);
    return nullptr;
  }
  return it->second->stopped ? nullptr : it->second;
}

std::vector<SharedSession> HlsRegistry::take_hash(const std::string& hash) {
  const std::string wanted = ascii_lower(hash);
  std::vector<SharedSession> taken;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (ascii_lower(it->second->facts.hash) == wanted) {
      taken.push_back(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<SharedSession> HlsRegistry::take_idle(Clock::duration limit) {
  std::vector<SharedSession> taken;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session idle for exactly the limit stays.
    if (it->second->idle_time() > limit) {
      taken.push_back(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<SharedSession> HlsRegistry::take_all() {
  std::vector<SharedSession> taken;
  std::lock_guard lock(mu_);
  for (auto& [key, s] : sessions_) taken.push_back(s);
  sessions_.clear();
  return taken;
}

std::size_t HlsRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace corvanta::media
