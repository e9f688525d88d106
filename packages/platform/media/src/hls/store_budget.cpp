#include "hls/store_budget.hpp"

#include <algorithm>

#include "hls/fragment_store.hpp"
#include "lib/fair_share.hpp"

namespace corvanta::media {

namespace {

// A slicer refused this recently still waits for the turn (it asks again
// every kSlicerRoomPollMs); one quiet for longer has moved on.
constexpr std::chrono::seconds kStillWaiting{1};

}  // namespace

std::uint64_t StoreBudget::share() const { return cap_ / std::max<std::size_t>(count_.load(), 1); }

SharedBytes StoreBudget::hold(std::string bytes) {
  const std::uint64_t size = bytes.size();
  add(size);
  auto self = shared_from_this();
  return SharedBytes(new std::string(std::move(bytes)), [self, size](const std::string* p) {
    delete p;
    self->remove(size);
  });
}

void StoreBudget::join(FragmentStore* store) {
  std::lock_guard lock(mu_);
  stores_.push_back(store);
  count_.store(stores_.size());
  for (FragmentStore* other : stores_)
    if (other != store) other->fit_share();
}

void StoreBudget::leave(FragmentStore* store) {
  std::lock_guard lock(mu_);
  std::erase(stores_, store);
  count_.store(stores_.size());
}

void StoreBudget::join(SegmentCutter* cutter) {
  std::lock_guard lock(mu_);
  cutters_.push_back(cutter);
}

void StoreBudget::leave(SegmentCutter* cutter) {
  std::lock_guard lock(mu_);
  std::erase(cutters_, cutter);
  if (turn_ == cutter) turn_ = nullptr;
  remove(cutter->working_);
  cutter->working_ = 0;
}

void StoreBudget::set_working(SegmentCutter& cutter, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes >= cutter.working_)
    add(bytes - cutter.working_);
  else
    remove(cutter.working_ - bytes);
  cutter.working_ = bytes;
}

std::uint64_t StoreBudget::client_bytes_locked(const std::string& client) const {
  std::uint64_t bytes = 0;
  for (const SegmentCutter* c : cutters_)
    if (c->client_ == client) bytes += c->working_;
  for (const FragmentStore* s : stores_)
    if (s->client() == client) bytes += s->total_bytes();
  return bytes;
}

bool StoreBudget::may_read(SegmentCutter& cutter) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (turn_ == &cutter || !spent()) {
    if (turn_ == &cutter) turn_read_ = now;
    cutter.refused_at_ = {};
    return true;
  }
  // Stores give back what no request waits for before anyone waits, those
  // of the clients holding the most first.
  std::vector<std::pair<std::uint64_t, FragmentStore*>> by_holding;
  for (FragmentStore* s : stores_) by_holding.emplace_back(client_bytes_locked(s->client()), s);
  std::stable_sort(by_holding.begin(), by_holding.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [bytes, s] : by_holding) {
    if (!spent()) break;
    s->relieve();
  }
  if (!spent()) return true;
  if (cutter.refused_at_ == std::chrono::steady_clock::time_point{} || now - cutter.refused_at_ > kStillWaiting)
    cutter.refused_order_ = ++refusals_;
  cutter.refused_at_ = now;
  // A holder whose ffmpeg has had nothing to give for a while keeps what it
  // holds, but not the turn: it asks for the turn again to read on.
  if (turn_ && now - turn_read_ > kTurnIdle) turn_ = nullptr;
  if (turn_) return false;
  // The turn is free: it goes to the waiter served first by the fair rule,
  // among equals the one waiting longest.
  SegmentCutter* best = nullptr;
  fair::Standing best_standing;
  for (SegmentCutter* c : cutters_) {
    if (c->refused_at_ == std::chrono::steady_clock::time_point{} || now - c->refused_at_ > kStillWaiting) continue;
    const fair::Standing s{static_cast<std::size_t>(client_bytes_locked(c->client_)), c->credentials_};
    if (!best || fair::goes_before(s, best_standing) ||
        (!fair::goes_before(best_standing, s) && c->refused_order_ < best->refused_order_)) {
      best = c;
      best_standing = s;
    }
  }
  if (best != &cutter) return false;
  turn_ = &cutter;
  turn_read_ = now;
  cutter.refused_at_ = {};
  return true;
}

void StoreBudget::segment_done(SegmentCutter& cutter) {
  std::lock_guard lock(mu_);
  if (turn_ == &cutter) turn_ = nullptr;
}

SegmentCutter::SegmentCutter(std::shared_ptr<StoreBudget> budget, std::string client, bool credentials)
    : budget_(std::move(budget)), client_(std::move(client)), credentials_(credentials) {
  if (budget_) budget_->join(this);
}

SegmentCutter::~SegmentCutter() {
  if (budget_) budget_->leave(this);
}

void SegmentCutter::set_working(std::uint64_t bytes) {
  if (budget_) budget_->set_working(*this, bytes);
}

bool SegmentCutter::may_read() { return !budget_ || budget_->may_read(*this); }

void SegmentCutter::segment_done() {
  if (budget_) budget_->segment_done(*this);
}

bool SegmentCutter::spent() const { return budget_ && budget_->spent(); }

}  // namespace corvanta::media
