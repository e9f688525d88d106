#pragma once
// The bound on ffprobe children, ProbeTurns with its waiting: a probe that
// may not run now waits for its turn until its deadline, or until its token
// is raised, whichever comes first; a refused or displaced one is told at
// once. No probe ever waits without a bounded place.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app_state/probe_turns.hpp"
#include "async/cancel.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

class ProbeRuns;

// One run taken; given back when released or dropped.
class ProbeRunPermit {
 public:
  ProbeRunPermit(std::shared_ptr<ProbeRuns> runs, std::string client)
      : runs_(std::move(runs)), client_(std::move(client)) {}
  ProbeRunPermit(ProbeRunPermit&& other) noexcept
      : runs_(std::move(other.runs_)), client_(std::move(other.client_)) {}
  ProbeRunPermit(const ProbeRunPermit&) = delete;
  ProbeRunPermit& operator=(const ProbeRunPermit&) = delete;
  ProbeRunPermit& operator=(ProbeRunPermit&&) = delete;
  ~ProbeRunPermit() { release(); }
  void release();

 private:
  std::shared_ptr<ProbeRuns> runs_;
  std::string client_;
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
  friend class ProbeRunPermit;
  void give_back(const std::string& client);
  void leave(std::uint64_t id, ProbeRunRefusal why);
  // Under the lock, which it lets go: a run to each waiter whose turn came.
  void hand_out(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  ProbeTurns turns_;
  std::map<std::uint64_t, std::unique_ptr<Waiting>> waiting_;
};

}  // namespace corvanta::decoder
