#pragma once
// The one bound on HLS work. A session start-up takes a unit before it does
// anything, its session keeps it, and the unit comes back only once the
// session is stopped and every ffmpeg child it started is reaped; a child
// that runs beside another of the same session (a seek overtaking one) takes
// a spare unit, counted for the session's client like the others. So there
// are never more ffmpeg children than units. One client holds at most
// `client_units` of them for its sessions, spares and start-ups, at most
// `client_startups` of those for start-ups (a unit counts as one until its
// session is registered); its count drops as soon as one of its sessions is
// stopped.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/watch.hpp"
#include "lib/result.hpp"

namespace corvanta::media {

inline constexpr std::size_t kMaxLiveSessions = 8;
// Start-ups that may run beside a full registry.
inline constexpr std::size_t kStartupAllowance = 4;
inline constexpr std::size_t kHlsUnits = kMaxLiveSessions + kStartupAllowance;
inline constexpr std::size_t kClientUnits = 4;
inline constexpr std::size_t kClientStartups = 2;

// The answer when no unit is left: 503 with Retry-After.
inline constexpr std::string_view kHlsBusyMessage = "Too many HLS sessions; try again later";
inline constexpr std::uint32_t kHlsBusyRetrySeconds = 5;

class HlsBudget;

// One taken unit; given back when the last holder drops it.
class HlsBudgetUnit {
 public:
  HlsBudgetUnit(std::shared_ptr<HlsBudget> budget, std::string client, bool startup = true);
  ~HlsBudgetUnit();
  HlsBudgetUnit(const HlsBudgetUnit&) = delete;
  HlsBudgetUnit& operator=(const HlsBudgetUnit&) = delete;
  // Its session is registered: no longer one of the client's start-ups.
  void end_startup();
  // The client's count drops now; the unit stays taken until it is dropped.
  void release_client();

 private:
  friend class HlsBudget;
  std::shared_ptr<HlsBudget> budget_;
  const std::string client_;
  // Guarded by the budget's lock.
  bool starting_;
  bool client_released_ = false;
};

enum class BudgetRefusal { full, client_full, client_startups_full };

class HlsBudget;

// One unit kept for a client that stopped a session to make room: the unit
// that session gives back goes to no one else while this is held. Dropped
// (once the client took its unit, or gave up), it is free for all again.
class UnitReservation {
 public:
  UnitReservation() = default;
  UnitReservation(std::shared_ptr<HlsBudget> budget, std::string client)
      : budget_(std::move(budget)), client_(std::move(client)) {}
  UnitReservation(UnitReservation&& other) noexcept { *this = std::move(other); }
  UnitReservation& operator=(UnitReservation&& other) noexcept;
  UnitReservation(const UnitReservation&) = delete;
  UnitReservation& operator=(const UnitReservation&) = delete;
  ~UnitReservation() { release(); }
  void release();
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  friend class HlsBudget;
  std::shared_ptr<HlsBudget> budget_;
  std::string client_;
};

class HlsBudget : public std::enable_shared_from_this<HlsBudget> {
 public:
  HlsBudget(std::size_t units, std::size_t client_units, std::size_t client_startups = kClientStartups)
      : units_(units), client_units_(client_units), client_startups_(client_startups) {}
  // A unit counted as a start-up of `client` (not counted per client when
  // empty). A client at its share of start-ups is refused for that first (no
  // session it gives up helps), then one at its own share even in a full
  // budget, so that it gives up its own session before anyone else's.
  // Reserved units count as free only for the start presenting its own
  // reservation as `kept`, which becomes the unit taken under the same lock,
  // so it never blocks another client meanwhile. Another start, even of the
  // same client, finds only units beyond those reserved: else it would take
  // the unit kept for its sibling, whose reservation would then claim one
  // given back for another client's.
  Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> take(const std::string& client,
                                                             UnitReservation* kept = nullptr);
  // A spare unit for a session's second child, counted for `client` (not as
  // a start-up) within its share.
  Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> take_spare(const std::string& client);
  // Keeps the next unit given back for `client` (not for an empty one).
  // Each reservation makes room by stopping someone's session, so a client
  // holds no more of them and start-ups together than its start-up share:
  // its parallel requests cannot stop every other client's sessions.
  Result<UnitReservation, BudgetRefusal> reserve(const std::string& client);
  std::size_t in_use() const;
  // A unit free for a start of `client` that holds one of its reservations
  // (when it has any): not taken, and not reserved for another client.
  bool has_free_unit(const std::string& client = {}) const;
  std::size_t client_in_use(const std::string& client) const;
  std::size_t client_startups(const std::string& client) const;
  // The units each client holds, and those kept for its starts that made
  // room and wait for them (the empty client, which is not counted, never):
  // a start waiting for its unit holds it already when who gives way is
  // judged. `asking` (the reservation of the start that asks) is left out,
  // being what that start asks for.
  std::map<std::string, std::size_t, std::less<>> held_by_clients(const UnitReservation* asking = nullptr) const;
  // Changes whenever a unit comes back.
  async::WatchReceiver<std::uint64_t> subscribe_give_backs() const { return given_back_.subscribe(); }

 private:
  friend class HlsBudgetUnit;
  friend class UnitReservation;
  struct ClientHold {
    std::size_t units = 0;
    std::size_t startups = 0;
  };
  void end_startup(HlsBudgetUnit& unit);
  void give_back_client(HlsBudgetUnit& unit);
  void give_back();
  void unreserve(const std::string& client);
  void unreserve_locked(const std::string& client);
  Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> take_counted(const std::string& client, bool startup,
                                                                     UnitReservation* kept);
  // A unit is free for a start of `client`: one holding a reservation
  // (`kept`) takes any free unit, another only one beyond those reserved.
  bool free_for_locked(const std::string& client, bool kept) const;

  mutable std::mutex mu_;
  const std::size_t units_;
  const std::size_t client_units_;
  const std::size_t client_startups_;
  std::size_t used_ = 0;
  std::uint64_t give_backs_ = 0;
  std::map<std::string, ClientHold, std::less<>> clients_;
  std::map<std::string, std::size_t, std::less<>> reserved_;
  std::size_t reserved_total_ = 0;
  async::WatchSender<std::uint64_t> given_back_{0};
};

}  // namespace corvanta::media
