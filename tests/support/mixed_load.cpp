/*
 * Builds the test media and puts one server under a timed mix of seven reading clients and a
 * memory sampler, each on a thread of its own. They share one Tally, which tells them when the
 * time is up and takes their figures and failures; a failed request is noted there and the load
 * goes on. Ranges are compared with the source file, while HLS replies are judged by status and
 * box types. The figures are drawn up once every thread has been joined.
 */
#include "support/mixed_load.hpp"

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/load_parts.hpp"
#include "support/media_tools.hpp"

namespace cv::test_support {

namespace fs = std::filesystem;
using clock_type = load_clock;
using namespace std::chrono_literals;

namespace {

// Needs a file of at least one byte, as the start is drawn from 0 to size - 1. The fixed seed
// gives a reader the same sequence of ranges in each run, though how far it gets depends on the
// server's speed.
void range_reader(const std::string& base, const Target& t, std::uint64_t seed, Tally& tally) {
  std::mt19937_64 random(seed);
  while (!tally.over()) {
    const std::int64_t length =
        std::uniform_int_distribution<std::int64_t>(64 << 10, 4 << 20)(random);
    const std::int64_t from = std::uniform_int_distribution<std::int64_t>(0, t.size - 1)(random);
    // Clipped at the end of the file: in a file of 1000000 bytes, a start at 990000 leaves 10000
    // to ask for, whatever length was drawn.
    const std::int64_t want = std::min(length, t.size - from);
    const auto c = compared_get(stream_url(base, t), t, from, want, tally);
    // Only a right answer that was not cut counts towards the first-byte figure.
    if (answered_right(c, want, "range of " + t.local.filename().string(), tally) && !c.cut)
      tally.range(c.first_byte_ms);
  }
}

void hls_player(const std::string& base, const Target& t, const std::string& from_address, std::uint64_t seed,
                Tally& tally) {
  std::mt19937_64 random(seed);
  const std::string gst = base + "/gst/" + t.hash + "/";
  const auto get = [&](const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.from_address = from_address;
    r.timeout = 120s;
    return request_as_player(r, 120s);
  };
  const auto ok = [&](const HttpResponse& r, const std::string& what) {
    if (r.status == 200) return true;
    tally.fail("hls " + what + ": " + std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 120));
    return false;
  };
  // Kept across runs, so that a later run can go on where this one stopped.
  std::size_t next = 0;
  for (int run = 0; !tally.over(); ++run) {
    // A run as a player opens the file: master, media playlist, init.
    const auto started = clock_type::now();
    const auto master = get(gst + "master.m3u8?index=" + std::to_string(t.index));
    const auto variants = uris_of(master.body);
    // The pause keeps a player from hammering a server that has no usable playlist yet. The loop
    // still counts this as a run, so the next one changes between going on and jumping.
    if (!ok(master, "master") || variants.empty()) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    const auto playlist = get(gst + variants.front());
    std::string init_uri;
    const auto segments = uris_of(playlist.body, &init_uri);
    if (!ok(playlist, "playlist") || segments.empty() || init_uri.empty()) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    const auto init = get(gst + init_uri);
    if (!ok(init, "init")) continue;
    if (!boxes_fill(init.body, {"ftyp", "moov"})) tally.fail("hls init: not ftyp + moov");
    // Half the runs go on where the last one ended, half from a random point.
    if (run % 2 == 1 || next >= segments.size())
      next = std::uniform_int_distribution<std::size_t>(0, segments.size() - 1)(random);
    // At most 8 segments a run. With 10 segments and next at 5, it takes 5 to 9 and leaves next at
    // 10, past the end, so the following run draws a random point even when its turn is to go on.
    for (int k = 0; k < 8 && next < segments.size() && !tally.over(); ++k, ++next) {
      const auto asked = clock_type::now();
      const auto seg = get(gst + segments[next]);
      if (!ok(seg, "segment " + std::to_string(next))) break;
      // Taken before the body is checked, so the checking does not count as the server's time.
      const double ms = ms_between(asked, clock_type::now());
      // Only the first segment closes the start-up time, which began before the master playlist
      // was asked for.
      if (k == 0) tally.run_start(ms_between(started, clock_type::now()));
      tally.segment(ms);
      tally.compared(static_cast<std::int64_t>(seg.body.size()), 0);
      if (!boxes_fill(seg.body, {"styp", "sidx", "moof", "mdat"}))
        tally.fail("hls segment " + std::to_string(next) + ": not whole fMP4 fragments");
    }
  }
}

}  // namespace

MixedMedia make_mixed_media(const fs::path& dir, std::int64_t video_bytes, std::int64_t pack_file_bytes) {
  MixedMedia m{dir / "video-a.mp4", dir / "video-b.mp4", dir / "pack"};
  fs::create_directories(m.pack);
  // The second video is made beside the first to save time; both must be complete before the
  // function returns their paths.
  std::thread other([&] { make_video(m.video_b, video_bytes, 2); });
  make_video(m.video_a, video_bytes, 1);
  other.join();
  write_random_file(m.pack / "part-1.bin", pack_file_bytes, 11);
  write_random_file(m.pack / "part-2.bin", pack_file_bytes, 12);
  return m;
}

LoadFigures run_mixed_load(const MixedLoadPlan& plan) {
  // Comes before the clock starts, so waiting for metadata does not use up the load's duration.
  add_and_wait(plan.base, plan.torrents);
  const Target a = target(torrent_of(plan.torrents, plan.media.video_a), 0);
  const Target b = target(torrent_of(plan.torrents, plan.media.video_b), 0);
  const auto& pack = torrent_of(plan.torrents, plan.media.pack);
  const Target part1 = target(pack, 0), part2 = target(pack, 1);

  const auto start = clock_type::now();
  Tally tally(start + plan.duration);
  std::vector<RssSample> samples;
  std::vector<std::thread> clients;
  // The threads hold references to locals of this function, so all of them must be joined before
  // it returns. The samples belong to this thread until then.
  clients.emplace_back([&] { sample_rss(plan.server_pid, start, tally, samples); });
  clients.emplace_back([&] { whole_reader(plan.base, a, tally); });
  clients.emplace_back([&] { whole_reader(plan.base, part2, tally); });
  clients.emplace_back([&] { range_reader(plan.base, b, 21, tally); });
  clients.emplace_back([&] { range_reader(plan.base, part1, 22, tally); });
  clients.emplace_back([&] { hls_player(plan.base, a, "127.0.0.2", 31, tally); });
  clients.emplace_back([&] { hls_player(plan.base, b, "127.0.0.3", 32, tally); });
  clients.emplace_back([&] { hls_player(plan.base, b, "127.0.0.4", 33, tally); });
  for (auto& c : clients) c.join();
  return finish_figures(tally, std::move(samples), plan.settle);
}

}  // namespace cv::test_support
