#pragma once
// Reading a child's standard output and error to their end at the same time,
// each into a bounded buffer: bytes past the bound are read and dropped, so a
// chatty child can neither block on a full pipe nor grow memory.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "async/cancel.hpp"
#include "lib/result.hpp"
#include "process/child_process.hpp"

namespace corvanta::process {

inline constexpr std::size_t kPipeReadChunk = 8 * 1024;

struct OutputLimits {
  std::size_t stdout_max = 0;  // bytes kept of standard output
  std::size_t stderr_max = 0;  // bytes kept of standard error
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(12);
};

struct CollectedOutput {
  std::string out;
  std::string err;
};

enum class CollectFailure { timed_out, cancelled, read_failed };
struct CollectError {
  CollectFailure kind = CollectFailure::read_failed;
  std::string message;  // the system's text for read_failed
};

// Reads both pipes until each reports its end, in reads of 8 KiB, within the
// time limit. The pipes are closed when this returns, whatever the outcome;
// killing the child on failure is the caller's.
boost::asio::awaitable<Result<CollectedOutput, CollectError>> collect_output(
    Pipe out, Pipe err, OutputLimits limits, async::CancelToken cancel = {});

// One pipe to its end, keeping at most `max` bytes, without a time limit
// (a killed child's pipe ends); the error is the system's text.
boost::asio::awaitable<Result<std::string, std::string>> read_bounded(Pipe pipe, std::size_t max);

}  // namespace corvanta::process
