/*
 * Drives a server with up to 200 simultaneous readers, dealt in turn over the first files of the
 * torrents, while one more thread samples its memory. All of them share one Tally, whose deadline
 * is set once the torrents are added. The figures are drawn up after the last join.
 */
#include "support/readers_load.hpp"

#include <stdexcept>
#include <thread>

namespace cv::test_support {

LoadFigures run_readers_load(const ReadersLoadPlan& plan) {
  if (plan.torrents.empty() || plan.readers < 1 || plan.readers > 200)
    throw std::runtime_error("a readers load wants torrents and 1..200 readers");
  add_and_wait(plan.base, plan.torrents);
  std::vector<Target> files;
  for (const auto& t : plan.torrents) files.push_back(target(t, 0));

  const auto start = load_clock::now();
  Tally tally(start + plan.duration);
  std::vector<RssSample> samples;
  std::vector<std::thread> clients;
  clients.emplace_back([&] { sample_rss(plan.server_pid, start, tally, samples); });
  // Rounded up, which keeps every resume point inside its file: 20 readers on 3 files give 7, and
  // reader 19 starts at 6/7 (19 / 3 = 6).
  const int per_file = (plan.readers + static_cast<int>(files.size()) - 1) / static_cast<int>(files.size());
  for (int i = 0; i < plan.readers; ++i) {
    const std::string from = "127.0." + std::to_string((10 + i) / 256) + "." + std::to_string((10 + i) % 256);
    const Target& file = files[static_cast<std::size_t>(i) % files.size()];
    // The readers of one file are spread over it, as downloads resumed at
    // different points are: each first reads on from its own point.
    const std::int64_t resume = file.size / per_file * (i / static_cast<int>(files.size()));
    // The address and resume point are copied because they end with the loop turn; the file lives
    // on in the vector.
    clients.emplace_back([&, from, resume] {
      const auto c = compared_get(stream_url(plan.base, file), file, resume, -1, tally, from);
      answered_right(c, file.size - resume, "resumed " + file.local.filename().string(), tally);
      whole_reader(plan.base, file, tally, from);
    });
  }
  for (auto& c : clients) c.join();
  return finish_figures(tally, std::move(samples), plan.settle);
}

}  // namespace cv::test_support
