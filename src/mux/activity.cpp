/*
 * Keeps the per-connection record that tells a watchdog when the connection is quiet, and detects
 * request bodies that stall. Tokens raise and lower the in-flight count under the record's mutex
 * and set_busy marks pending writes; whichever of the two ends last restarts the idle clock.
 * ActivityBody::next() and check() cooperate through a shared StallWatch.
 */
#include "mux/activity.hpp"

namespace corvanta::mux {

// An idle time of 30000 ms gives 3750 ms; 40 ms would give 5 and is raised to 10.
std::chrono::milliseconds watchdog_period(std::chrono::milliseconds idle) {
  auto p = idle / 8;
  return p < std::chrono::milliseconds(10) ? std::chrono::milliseconds(10) : p;
}

void ConnActivity::set_busy(bool busy, SteadyTime now) {
  std::lock_guard lock(mu_);
  if (!busy && busy_ && in_flight_ == 0) last_activity_ = now;
  busy_ = busy;
}

bool ConnActivity::is_idle(std::chrono::milliseconds idle, SteadyTime now) const {
  std::lock_guard lock(mu_);
  return in_flight_ == 0 && !busy_ && now >= last_activity_ + idle;
}

std::uint64_t ConnActivity::requests_in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool ConnActivity::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

InFlightToken::InFlightToken(std::shared_ptr<ConnActivity> record) : record_(std::move(record)) {
  std::lock_guard lock(record_->mu_);
  ++record_->in_flight_;
}

InFlightToken& InFlightToken::operator=(InFlightToken&& o) noexcept {
  if (this != &o) {
    release();
    record_ = std::move(o.record_);
  }
  return *this;
}

void InFlightToken::release() {
  if (!record_) return;
  {
    std::lock_guard lock(record_->mu_);
    // The last request out restarts the idle clock; earlier ones only lower the count.
    if (record_->in_flight_ <= 1) {
      record_->in_flight_ = 0;
      record_->last_activity_ = SteadyClock::now();
    } else {
      --record_->in_flight_;
    }
  }
  record_.reset();
}

InFlightToken begin_request(const std::shared_ptr<ConnActivity>& record) {
  return InFlightToken(record);
}

boost::asio::awaitable<Result<std::string, BodyError>> ActivityBody::next() {
  if (watch_->fired) co_return err(BodyError{BodyErrorKind::Stalled, "request body stalled"});
  watch_->waiting_since = SteadyClock::now();
  auto r = co_await inner_->next();
  watch_->waiting_since.reset();
  // check() may have fired during the wait; the stall error then replaces whatever the interrupted
  // inner body returned.
  if (watch_->fired) co_return err(BodyError{BodyErrorKind::Stalled, "request body stalled"});
  co_return r;
}

void ActivityBody::check(StallWatch& watch, InterruptibleSource& inner,
                         std::chrono::milliseconds stall, SteadyTime now) {
  if (watch.fired || !watch.waiting_since || now < *watch.waiting_since + stall) return;
  watch.fired = true;
  inner.interrupt();
}

}  // namespace corvanta::mux
