#pragma once
// The corvanta program of a bench, run as a child on loopback: the loopback
// environment, a data directory of its own and a payload budget
// (ENGINE_MEM_TOTAL_MB); ready once it answers HTTP.
#include <utility>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace cv::bench {

// $CV_SERVER, else the corvanta program this build made.
std::string server_program();

class BenchServer {
 public:
  // Starts `program` with its data under `scratch`/data and its output in
  // `scratch`/server.log, `extra` added to its environment; waits up to 60 s
  // for it to answer. Throws on failure.
  BenchServer(const std::string& program, const std::filesystem::path& scratch, std::int64_t mem_mb,
              const test_support::Environment& extra = {});
  const std::string& base() const { return base_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& log() const { return log_; }
  test_support::ChildProcess& process() { return *child_; }
  // The process's peak resident memory (VmHWM) in bytes.
  std::int64_t peak_bytes() const;
  // Minor page faults and CPU seconds the process has taken so far (from
  // /proc/<pid>/stat); differences around a transfer show its cost per byte.
  struct Usage {
    std::int64_t minor_faults = 0;
    double cpu_s = 0;
  };
  Usage usage() const;
  // SIGINT, then the exit status (128 + signal when killed by one; -1 when
  // it had to be killed after 15 s).
  int stop();

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path log_;
  std::string base_;
  std::unique_ptr<test_support::ChildProcess> child_;
};

double ms_since(std::chrono::steady_clock::time_point t);

}  // namespace cv::bench
