#pragma once
// Connection activity: requests in flight, pending writes and the moment the
// connection last became quiet. The connection's watchdog closes it once it
// has been quiet for the idle time; a request stays in flight until its
// response body is finished, so long responses to slow players are never cut.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "mux/http_message.hpp"

namespace corvanta::mux {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// Connection durations.
struct MuxDurations {
  std::chrono::milliseconds first_byte{10'000};
  std::chrono::milliseconds header_read{20'000};
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds body_stall{60'000};
  std::chrono::milliseconds h2_ping_interval{30'000};
  std::chrono::milliseconds h2_ping_timeout{20'000};
};

// One eighth of the idle time, at least 10 ms.
std::chrono::milliseconds watchdog_period(std::chrono::milliseconds idle);

class ConnActivity {
 public:
  explicit ConnActivity(SteadyTime accepted) : last_activity_(accepted) {}

  void set_busy(bool busy, SteadyTime now);
  bool is_idle(std::chrono::milliseconds idle, SteadyTime now) const;
  std::uint64_t requests_in_flight() const;
  bool busy() const;

 private:
  friend class InFlightToken;
  mutable std::mutex mu_;
  SteadyTime last_activity_;
  std::uint64_t in_flight_ = 0;
  bool busy_ = false;
};

// Counts one request as in flight until it is destroyed (when the response
// body is finished or dropped).
class InFlightToken {
 public:
  InFlightToken() = default;
  explicit InFlightToken(std::shared_ptr<ConnActivity> record);
  InFlightToken(InFlightToken&& o) noexcept : record_(std::move(o.record_)) {}
  InFlightToken& operator=(InFlightToken&& o) noexcept;
  ~InFlightToken() { release(); }
  void release();

 private:
  std::shared_ptr<ConnActivity> record_;
};

InFlightToken begin_request(const std::shared_ptr<ConnActivity>& record);

// Tracks how long a handler has been waiting for request body data; the
// connection's watchdog interrupts a wait that outlasts the stall time.
struct StallWatch {
  std::optional<SteadyTime> waiting_since;
  bool fired = false;
};

// A body source whose pending next() can be made to return early.
class InterruptibleSource : public BodySource {
 public:
  virtual void interrupt() = 0;
};

// The request body wrapper: the inner body's chunks, end and errors, plus
// the "request body stalled" error once the inner body has made no progress
// for the stall time while the handler waits on it.
class ActivityBody final : public BodySource {
 public:
  ActivityBody(std::shared_ptr<InterruptibleSource> inner, std::shared_ptr<StallWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  boost::asio::awaitable<Result<std::string, BodyError>> next() override;
  std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }

  // Called by the watchdog at every tick.
  static void check(StallWatch& watch, InterruptibleSource& inner,
                    std::chrono::milliseconds stall, SteadyTime now);

 private:
  std::shared_ptr<InterruptibleSource> inner_;
  std::shared_ptr<StallWatch> watch_;
};

}  // namespace corvanta::mux
