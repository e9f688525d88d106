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

// The session used longest ago of those `wanted` picks.
template <class Wanted>
std::map<std::string, SharedSession>::iterator least_recently_used(std::map<std::string, SharedSession>& sessions,
                                                                    Wanted wanted) {
  auto oldest = sessions.end();
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (!wanted(*it->second)) continue;
    if (oldest == sessions.end() || it->second->idle_time() > oldest->second->idle_time()) oldest = it;
  }
  return oldest;
}

auto session_of_client(const std::string& client) {
  return [&client](const HlsSession& s) { return s.facts.client == client; };
}

bool any_session(const HlsSession&) { return true; }

}  // namespace

std::string hls_session_key(const HlsRequest& request) {
  std::string key = ascii_lower(request.hash) + ":" + std::to_string(request.file_index) + ":" +
                    std::to_string(request.audio);
  if (request.sid && !request.sid->empty()) key += ":" + *request.sid;
  return key;
}

std::uint64_t session_window(const SegmentPlan& plan) {
  const double count = static_cast<double>(std::max<std::size_t>(plan.segments.size(), 1));
  const double mean = plan.total_duration_sec / count;
  const double w = std::round(48.0 / std::max(mean, 1.0));  // NaN stays NaN
  const double clamped = std::isnan(w) ? 0.0 : w;
  return static_cast<std::uint64_t>(std::clamp(clamped, 6.0, 16.0));
}

HlsSession::HlsSession(HlsSessionFacts f, std::shared_ptr<const SegmentPlan> p, std::uint64_t win,
                       std::uint64_t behind, std::int64_t start_segment, std::uint64_t gen,
                       boost::asio::any_io_executor ex)
    : facts(std::move(f)),
      plan(std::move(p)),
      requested(start_segment),
      generation(gen),
      window(win),
      keep_behind(behind),
      executor(std::move(ex)) {}

void HlsSession::signal_progress() { progress_.send(++progress_count_); }

void HlsSession::touch() {
  std::lock_guard lock(access_mu_);
  last_access_ = Clock::now();
}

Clock::duration HlsSession::idle_time() const {
  std::lock_guard lock(access_mu_);
  return Clock::now() - last_access_;
}

namespace {
// The session's own unit while one child runs on it.
struct OwnUnitShare {
  std::shared_ptr<HlsBudgetUnit> unit;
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
  if (!budget_) return std::shared_ptr<void>(std::make_shared<bool>(false));
  if (stopped.load() || !unit_) return err(ChildRefused::stopped);
  if (!own_unit_busy_->exchange(true)) return std::shared_ptr<void>(std::make_shared<OwnUnitShare>(unit_, own_unit_busy_));
  auto spare = budget_->take("");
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
  if (unit) unit->release_client();
}

SharedSession HlsRegistry::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

SharedSession HlsRegistry::insert(const std::string& key, SharedSession fresh,
                                  std::vector<SharedSession>& stop) {
  std::lock_guard lock(mu_);
  auto present = sessions_.find(key);
  if (present != sessions_.end() && !present->second->stopped) {
    stop.push_back(std::move(fresh));
    return present->second;
  }
  const std::string& client = fresh->facts.client;
  while (sessions_.size() > kMaxLiveSessions - 1 && !sessions_.contains(key)) {
    auto oldest = client.empty() ? sessions_.end() : least_recently_used(sessions_, session_of_client(client));
    if (oldest == sessions_.end()) oldest = least_recently_used(sessions_, any_session);
    stop.push_back(oldest->second);
    sessions_.erase(oldest);
  }
  auto& slot = sessions_[key];
  if (slot) stop.push_back(slot);
  slot = fresh;
  return fresh;
}

SharedSession HlsRegistry::take_client_lru(const std::string& client) {
  if (client.empty()) return nullptr;
  return take_lru_of({client});
}

SharedSession HlsRegistry::take_lru_of(const std::vector<std::string>& clients) {
  std::lock_guard lock(mu_);
  auto oldest = least_recently_used(sessions_, [&clients](const HlsSession& s) {
    return std::find(clients.begin(), clients.end(), s.facts.client) != clients.end();
  });
  if (oldest == sessions_.end()) return nullptr;
  SharedSession taken = oldest->second;
  sessions_.erase(oldest);
  return taken;
}

SharedSession HlsRegistry::remove_dead(const std::string& key, const SharedSession& dead) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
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
