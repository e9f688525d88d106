#pragma once
// The one bound on HLS work. A session start-up takes a unit before it does
// anything, its session keeps it, and the unit comes back only once the
// session is stopped and every ffmpeg child it started is reaped; a child
// that runs beside another of the same session (a seek overtaking one) takes
// a spare unit. So there are never more ffmpeg children than units. One
// client holds at most `client_units` of them for its sessions and
// start-ups; its count drops as soon as one of its sessions is stopped.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace corvanta::media {

inline constexpr std::size_t kMaxLiveSessions = 8;
// Start-ups that may run beside a full registry.
inline constexpr std::size_t kStartupAllowance = 4;
inline constexpr std::size_t kHlsUnits = kMaxLiveSessions + kStartupAllowance;
inline constexpr std::size_t kClientUnits = 4;

// The answer when no unit is left: 503 with Retry-After.
inline constexpr std::string_view kHlsBusyMessage = "Too many HLS sessions; try again later";
inline constexpr std::uint32_t kHlsBusyRetrySeconds = 5;

class HlsBudget;

// One taken unit; given back when the last holder drops it.
class HlsBudgetUnit {
 public:
  HlsBudgetUnit(std::shared_ptr<HlsBudget> budget, std::string client);
  ~HlsBudgetUnit();
  HlsBudgetUnit(const HlsBudgetUnit&) = delete;
  HlsBudgetUnit& operator=(const HlsBudgetUnit&) = delete;
  // The client's count drops now; the unit stays taken until it is dropped.
  void release_client();

 private:
  std::shared_ptr<HlsBudget> budget_;
  const std::string client_;
  std::atomic<bool> client_released_{false};
};

enum class BudgetRefusal { full, client_full };

class HlsBudget : public std::enable_shared_from_this<HlsBudget> {
 public:
  HlsBudget(std::size_t units, std::size_t client_units) : units_(units), client_units_(client_units) {}
  // A unit counted for `client` (not counted per client when empty).
  Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> take(const std::string& client);
  std::size_t in_use() const;
  std::size_t client_in_use(const std::string& client) const;

 private:
  friend class HlsBudgetUnit;
  void give_back_client(const std::string& client);
  void give_back();

  mutable std::mutex mu_;
  const std::size_t units_;
  const std::size_t client_units_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t, std::less<>> clients_;
};

}  // namespace corvanta::media
