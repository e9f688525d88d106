#pragma once
// The bound on ffprobe children: kProbeRunsAtOnce runs over all files, at
// most kClientProbeRuns of them started for one client. A run beyond either
// is refused, not queued, so no request can pile up processes.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvanta::decoder {

inline constexpr std::size_t kProbeRunsAtOnce = 8;
inline constexpr std::size_t kClientProbeRuns = 4;

class ProbeRuns;

// One run taken; given back when dropped.
class ProbeRunPermit {
 public:
  ProbeRunPermit(std::shared_ptr<ProbeRuns> runs, std::string client)
      : runs_(std::move(runs)), client_(std::move(client)) {}
  ProbeRunPermit(ProbeRunPermit&& other) noexcept
      : runs_(std::move(other.runs_)), client_(std::move(other.client_)) {}
  ProbeRunPermit(const ProbeRunPermit&) = delete;
  ProbeRunPermit& operator=(const ProbeRunPermit&) = delete;
  ProbeRunPermit& operator=(ProbeRunPermit&&) = delete;
  ~ProbeRunPermit();

 private:
  std::shared_ptr<ProbeRuns> runs_;
  std::string client_;
};

class ProbeRuns : public std::enable_shared_from_this<ProbeRuns> {
 public:
  // A run for `client` (an empty one is counted only over all), or none.
  std::optional<ProbeRunPermit> try_take(const std::string& client);

 private:
  friend class ProbeRunPermit;
  void give_back(const std::string& client);

  std::mutex mu_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t> clients_;
};

}  // namespace corvanta::decoder
