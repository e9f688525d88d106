#pragma once
// What the unauthenticated pairing routes share across requests: the
// per-client fixed-window request counter and the per-code poll pacing.
// Neither is stored; both live as long as the process.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvanta::v1 {

inline constexpr std::int64_t kLimiterWindowMs = 600000;
inline constexpr std::size_t kLimiterCapacity = 20000;
inline constexpr std::uint64_t kPairingRequestsPerWindow = 40;

// Fixed-window counter per key: the window starts with a key's first request
// and does not move; refused requests count too.
class RequestLimiter {
 public:
  RequestLimiter(std::int64_t window_ms, std::size_t capacity);
  // Counts one request of `key` and returns its count in the current window.
  std::uint64_t hit(const std::string& key, std::int64_t now_ms);
  // When the current window of `key` ends (0 when it has none).
  std::int64_t window_end(const std::string& key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t count = 0;
    std::int64_t window_end_ms = 0;
  };
  std::int64_t window_ms_;
  std::size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // keys in the order their entries were made
  std::int64_t last_purge_ms_ = 0;
};

RequestLimiter new_request_limiter(std::int64_t window_ms);

// The limiter behind its one lock, as the handler state holds it.
struct SharedRequestLimiter {
  std::mutex mu;
  RequestLimiter limiter = new_request_limiter(kLimiterWindowMs);
};

// True when the request of `key` may proceed (at most 40 in a window).
bool check_device_rate(SharedRequestLimiter& shared, const std::string& key, std::int64_t now_ms);
// The same check; a refused request gets the whole seconds until its
// window ends (at least 1), for Retry-After.
std::optional<std::uint64_t> device_rate_refusal(SharedRequestLimiter& shared, const std::string& key,
                                                 std::int64_t now_ms);

inline constexpr std::uint64_t kPollIntervalSecs = 3;
inline constexpr std::uint64_t kSlowDownStepSecs = 5;
inline constexpr std::uint64_t kPollIntervalMaxSecs = 60;
// Polls may arrive this much early and still count as on time: timers and
// networks jitter.
inline constexpr std::int64_t kPollSlackMs = 500;
inline constexpr std::size_t kPacedCodesMax = 4096;

// Polling pace of each issued device code, keyed by the code's hash. A poll
// that comes sooner than the code's interval after the previous one is told
// to slow down and widens the interval by 5 s; polls of an issued code do
// not spend the per-client budget meant for asking for codes.
class PollPacing {
 public:
  enum class Verdict { unknown, on_time, slow_down };
  struct Outcome {
    Verdict verdict = Verdict::unknown;
    std::uint64_t interval_secs = kPollIntervalSecs;
  };

  explicit PollPacing(std::size_t capacity = kPacedCodesMax) : capacity_(capacity) {}
  void issue(const std::string& code_hash, std::int64_t expires_at, std::int64_t now_ms);
  // unknown: the code was never issued here, has expired or was forgotten.
  Outcome poll(const std::string& code_hash, std::int64_t now_ms);
  void forget(const std::string& code_hash);
  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t expires_at = 0;
    std::optional<std::int64_t> last_poll_ms;
    std::uint64_t interval_secs = kPollIntervalSecs;
  };
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace corvanta::v1
