#include "hls/store_budget.hpp"

#include <algorithm>
#include <cmath>

#include "hls/fragment_store.hpp"
#include "lib/fair_share.hpp"
#include "lib/step_trace.hpp"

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
  if (bytes >= cutter.working_) {
    cutter.granted_ -= std::min(cutter.granted_, bytes - cutter.working_);
    add(bytes - cutter.working_);
    note_read_locked(cutter.client_, bytes - cutter.working_);
  } else {
    remove(cutter.working_ - bytes);
  }
  cutter.working_ = bytes;
}

void StoreBudget::note_read_locked(const std::string& client, std::uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = recent_.begin(); it != recent_.end();) {
    it->second.bytes = decayed(it->second, now);
    it->second.at = now;
    if (it->second.bytes < 1.0 && it->first != client)
      it = recent_.erase(it);
    else
      ++it;
  }
  if (bytes == 0) return;
  auto& r = recent_[client];
  r.bytes += static_cast<double>(bytes);
  r.at = now;
}

double StoreBudget::decayed(const Recent& r, std::chrono::steady_clock::time_point now) {
  const double age = std::chrono::duration<double>(now - r.at).count();
  return r.bytes * std::exp2(-age / std::chrono::duration<double>(kRecentHalfLife).count());
}

std::uint64_t StoreBudget::recent_locked(const std::string& client) const {
  const auto it = recent_.find(client);
  return it == recent_.end() ? 0 : static_cast<std::uint64_t>(decayed(it->second, std::chrono::steady_clock::now()));
}

std::uint64_t StoreBudget::client_bytes_locked(const std::string& client) const {
  std::uint64_t bytes = 0;
  for (const SegmentCutter* c : cutters_)
    if (c->client_ == client) bytes += c->working_;
  for (const FragmentStore* s : stores_)
    if (s->client() == client) bytes += s->total_bytes();
  return bytes;
}

std::uint64_t StoreBudget::cutting_locked() const {
  std::uint64_t bytes = 0;
  for (const SegmentCutter* c : cutters_) bytes += c->working_ + c->granted_;
  return bytes;
}

bool StoreBudget::fits_with_turn_locked(const SegmentCutter& cutter, std::uint64_t bytes) const {
  const std::uint64_t h = held();
  return h + bytes <= cap_ || h <= 2 * cutting_cap() + cutter.working_;
}

bool StoreBudget::may_finish_locked(const SegmentCutter& cutter) const {
  return cutting_locked() - cutter.working_ - cutter.granted_ <= 2 * cutting_cap();
}

std::uint64_t StoreBudget::firm_locked() const {
  std::uint64_t spare = 0;
  for (const FragmentStore* s : stores_) spare += s->spare_bytes();
  std::uint64_t granted = 0;
  for (const SegmentCutter* c : cutters_) granted += c->granted_;
  const std::uint64_t h = held();
  return h - std::min(spare, h) + granted;
}

bool StoreBudget::fits_locked(const SegmentCutter& cutter, std::uint64_t bytes) const {
  if (turn_ == &cutter) return fits_with_turn_locked(cutter, bytes);
  if (held() + bytes > cap_) return false;
  return cutting_locked() + bytes <= cutting_cap() || firm_locked() + bytes <= cap_ / 2;
}

void StoreBudget::make_room_locked(std::uint64_t bytes) {
  std::vector<std::pair<std::uint64_t, FragmentStore*>> by_holding;
  for (FragmentStore* s : stores_) by_holding.emplace_back(client_bytes_locked(s->client()), s);
  std::stable_sort(by_holding.begin(), by_holding.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::uint64_t before = held();
  for (const bool ahead : {false, true})
    for (auto& [held_bytes, s] : by_holding)
      while (held() + bytes > cap_ && s->give_back_one(ahead)) {
      }
  trace_step("budget relieve", static_cast<std::int64_t>((before - std::min(before, held())) >> 10));
}

bool StoreBudget::may_read(SegmentCutter& cutter, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  cutter.granted_ = 0;  // it asks again: its last read came
  const auto reads = [&] {
    if (turn_ == &cutter) turn_read_ = now;
    cutter.refused_at_ = {};
    cutter.granted_ = bytes;
    return true;
  };
  if (fits_locked(cutter, bytes)) return reads();
  // With the cap full, stores give back what no request waits for before
  // anyone waits, those of the clients holding the most first.
  if (held() + bytes > cap_) {
    make_room_locked(bytes);
    if (fits_locked(cutter, bytes)) return reads();
  }
  if (step_trace_detail::enabled)
    trace_step("budget refused", cutter.client_ + " held=" + std::to_string(held() >> 10) + "K cutting=" +
                                     std::to_string(cutting_locked() >> 10) + "K own=" +
                                     std::to_string(cutter.working_ >> 10) + "K turn=" +
                                     (turn_ == nullptr ? "none" : turn_ == &cutter ? "own" : turn_->client_));
  if (cutter.refused_at_ == std::chrono::steady_clock::time_point{} || now - cutter.refused_at_ > kStillWaiting)
    cutter.refused_order_ = ++refusals_;
  cutter.refused_at_ = now;
  // A holder whose ffmpeg has had nothing to give for a while keeps what it
  // holds, but not the turn: it asks for the turn again to read on.
  if (turn_ && now - turn_read_ > kTurnIdle) turn_ = nullptr;
  if (turn_) return false;
  // The turn is free: it goes to the waiter served first by the fair rule
  // (its client having read the least lately), among equals the one waiting
  // longest, of those it would let read: a slicer holding what keeps the
  // others out is never passed over for them. It goes only to one that
  // could go on past the cap: one that took it beside partial segments
  // past half the cap would fill the cap with its own, and then nobody could
  // finish a segment larger than half the cap.
  SegmentCutter* best = nullptr;
  fair::Standing best_standing;
  for (SegmentCutter* c : cutters_) {
    if (c->refused_at_ == std::chrono::steady_clock::time_point{} || now - c->refused_at_ > kStillWaiting) continue;
    if (!fits_with_turn_locked(*c, bytes) || !may_finish_locked(*c)) continue;
    const fair::Standing s{static_cast<std::size_t>(recent_locked(c->client_)), c->credentials_};
    if (!best || fair::goes_before(s, best_standing) ||
        (!fair::goes_before(best_standing, s) && c->refused_order_ < best->refused_order_)) {
      best = c;
      best_standing = s;
    }
  }
  if (best != &cutter) return false;
  turn_ = &cutter;
  return reads();
}

void StoreBudget::segment_done(SegmentCutter& cutter) {
  std::lock_guard lock(mu_);
  cutter.granted_ = 0;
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

bool SegmentCutter::may_read(std::uint64_t bytes) { return !budget_ || budget_->may_read(*this, bytes); }

void SegmentCutter::segment_done() {
  if (budget_) budget_->segment_done(*this);
}

bool SegmentCutter::spent() const { return budget_ && budget_->spent(); }

}  // namespace corvanta::media
