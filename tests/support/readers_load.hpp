#pragma once
// Many people downloading at once: whole-file readers of the files of a few
// seeded torrents, each from a loopback address of its own (127.0.0.10 on),
// reading the file again and again with every byte compared, while the
// server's VmRSS is sampled every 0.5 s. The readers of one file begin at
// points spread evenly over it (the first read goes on from there to the
// end), so that their windows do not coincide.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/load_clients.hpp"
#include "support/server_process.hpp"

namespace cv::test_support {

struct ReadersLoadPlan {
  std::string base;  // "http://127.0.0.1:<port>"
  pid_t server_pid = 0;
  // Reader i reads the first file of torrents[i % size].
  std::vector<SeededTorrent> torrents;
  int readers = 20;
  std::chrono::seconds duration{60};
  // Samples before this count only for the whole-run peak.
  std::chrono::seconds settle{10};
};

// Adds the torrents to the server, waits for their metadata, then runs the
// load for `duration`. Throws std::runtime_error when the torrents cannot be
// added.
LoadFigures run_readers_load(const ReadersLoadPlan& plan);

}  // namespace cv::test_support
