#pragma once
// The bound on ffprobe children, ProbeTurns with its waiting: a probe that
// may not run now waits for its turn until its deadline, or until its token
// is raised, whichever comes first; a refused or displaced one is told at
// once. No probe ever waits without a bounded place. While probes wait, the
// runs are looked at every kStallLook: of those whose reads have waited
// kStalledReadsGiveWay or more for bytes (ReadWatch), the one that gives way
// to the waiter next in turn (fair::pick_giving_way: without credentials
// beside one with them, or holding at least two more) is told to give its
// place back, one run at a time; the place goes to that waiter once the
// run's ffprobe has exited.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_state/probe_reads.hpp"
#include "app_state/probe_turns.hpp"
#include "async/cancel.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

inline constexpr std::chrono::seconds kStalledReadsGiveWay{1};
inline constexpr std::chrono::milliseconds kStallLook{250};

class ProbeRuns;

// One run taken; given back when released or dropped.
class ProbeRunPermit {
 public:
  ProbeRunPermit(std::shared_ptr<ProbeRuns> runs, std::uint64_t run, std::string client,
                 std::shared_ptr<ReadWatch> reads, async::CancelToken give_way)
      : runs_(std::move(runs)),
        run_(run),
        client_(std::move(client)),
        reads_(std::move(reads)),
        give_way_(std::move(give_way)) {}
  ProbeRunPermit(ProbeRunPermit&& other) noexcept
      : runs_(std::move(other.runs_)),
        run_(other.run_),
        client_(std::move(other.client_)),
        reads_(std::move(other.reads_)),
        give_way_(std::move(other.give_way_)) {}
  ProbeRunPermit(const ProbeRunPermit&) = delete;
  ProbeRunPermit& operator=(const ProbeRunPermit&) = delete;
  ProbeRunPermit& operator=(ProbeRunPermit&&) = delete;
  ~ProbeRunPermit() { release(); }
  void release();

  // What the run's reads report.
  const std::shared_ptr<ReadWatch>& reads() const { return reads_; }
  // Raised when the run is to give its place back.
  const async::CancelToken& give_way() const { return give_way_; }

 private:
  std::shared_ptr<ProbeRuns> runs_;
  std::uint64_t run_ = 0;
  std::string client_;
  std::shared_ptr<ReadWatch> reads_;
  async::CancelToken give_way_;
};

// Busy: beyond the places, displaced, or the deadline passed first.
enum class ProbeRunRefusal { Busy, Cancelled };

class ProbeRuns : public std::enable_shared_from_this<ProbeRuns> {
 public:
  ProbeRuns();
  ~ProbeRuns();

  boost::asio::awaitable<Result<ProbeRunPermit, ProbeRunRefusal>> take(
      ProbeAsker asker, std::chrono::steady_clock::time_point deadline, async::CancelToken cancel = {});

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiting;
  struct Running {
    ProbeAsker asker;
    std::shared_ptr<ReadWatch> reads = std::make_shared<ReadWatch>();
    async::CancelSignal give_way;
  };
  friend class ProbeRunPermit;
  void give_back(std::uint64_t run, const std::string& client);
  void leave(std::uint64_t id, ProbeRunRefusal why);
  // Under the lock: the run `id` of `asker` starts.
  ProbeRunPermit start_run(std::uint64_t id, const ProbeAsker& asker);
  // Under the lock, which it lets go: a run to each waiter whose turn came.
  void hand_out(std::unique_lock<std::mutex>& lock);
  // Under the lock: the signal of the stalled run to give way now, if any.
  std::optional<async::CancelSignal> stalled_run_giving_way();
  // Looks at the runs every kStallLook while anyone waits.
  void watch_stalls(boost::asio::any_io_executor ex);
  void look_at_stalls(boost::asio::any_io_executor ex);

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  ProbeTurns turns_;
  std::map<std::uint64_t, std::unique_ptr<Waiting>> waiting_;
  std::map<std::uint64_t, Running> running_;
  std::optional<std::uint64_t> giving_way_;  // the run told to, until it has
  bool watching_stalls_ = false;
};

}  // namespace corvanta::decoder
