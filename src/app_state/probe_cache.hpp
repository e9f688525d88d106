#pragma once
// The probe cache of the handler state: at most 256 probes in memory under
// their probe cache key, in front of the probes table; and the probe tasks
// running now, one per key, whose outcome every waiting request shares.
#include <utility>  // before Asio (g++ 12)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app_state/probe_reads.hpp"
#include "app_state/probe_record.hpp"
#include "app_state/probe_runs.hpp"
#include "app_state/probe_tasks.hpp"
#include "async/cancel.hpp"
#include "async/watch.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

inline constexpr std::size_t kProbeCacheMax = 256;

class ProbeCache {
 public:
  // A copy of the record under the key.
  std::optional<MediaProbeResult> get(const std::string& key) const;
  // Inserts or replaces; a new key in a full map first evicts one record.
  void put(const std::string& key, MediaProbeResult result);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, MediaProbeResult> map_;
};

// Empty while the probe runs; then its result or its error.
using ProbeOutcome = std::optional<Result<MediaProbeResult, ApiError>>;

// A failed ffprobe run is the answer for this long, so repeated requests
// share it instead of each starting ffprobe again.
inline constexpr std::chrono::seconds kProbeFailureMemory{30};

struct RememberedProbeFailure {
  ApiError error;
  std::chrono::steady_clock::time_point until;
};

struct InflightProbes {
  std::mutex mu;
  const std::shared_ptr<ProbeRuns> runs = std::make_shared<ProbeRuns>();
  const std::shared_ptr<ProbeTasks> tasks = std::make_shared<ProbeTasks>();
  // The reads of the ffprobe runs, by the tokens of their URLs.
  const std::shared_ptr<ProbeReads> reads = std::make_shared<ProbeReads>();
  // An entry exists exactly while the probe task of that key runs.
  std::map<std::string, async::WatchSender<ProbeOutcome>> running;
  // Requests waiting for a run to start the task of a key: raised when
  // another one starts it, so they join it.
  std::multimap<std::string, async::CancelSignal> awaiting;
  // At most kProbeCacheMax keys.
  std::map<std::string, RememberedProbeFailure> failed;
};

// Under InflightProbes::mu: the remembered failure of the key, if still due.
std::optional<ApiError> remembered_probe_failure(InflightProbes& probes, const std::string& key);
// Under InflightProbes::mu: remembers it, dropping due and then the
// soonest-ending entries to keep the bound.
void remember_probe_failure(InflightProbes& probes, const std::string& key, ApiError error);

// "<hash in ASCII lower case>:<1-based file index>"
std::string probe_cache_key(std::string_view hash, std::uint32_t file_index);

}  // namespace corvanta::decoder
