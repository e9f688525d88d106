/*
 * Puts an HLS server under a timed load and returns what its clients saw together with the
 * server's memory samples. The viewer thread goes first; once it sets its flag, or a first
 * deadline passes, the sampler and the seekers start. Viewer and seekers fetch through a Player
 * each and report to one shared tally, which also holds the end time they poll. The figures and
 * samples are read after the threads are joined.
 */
#include "support/seeking_hls_load.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace cv::test_support {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kSeekApart = 4;  // segments between two requests of a seeker at least
constexpr auto kViewerLead = 10s;

// Shared by reference between the client threads. The counters sit behind mu_, while the end is an
// atomic of its own, so polling over() does not wait for a thread that is recording.
class SeekTally {
 public:
  explicit SeekTally(clock_type::time_point end) : end_(end.time_since_epoch().count()) {}
  bool over() const { return clock_type::now() >= end(); }
  clock_type::time_point end() const { return clock_type::time_point(clock_type::duration(end_.load())); }
  void end_at(clock_type::time_point end) { end_.store(end.time_since_epoch().count()); }
  // What a retried request may still wait: to the load's end, at most 60 s.
  std::chrono::milliseconds patience() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end() - clock_type::now());
    return std::clamp<std::chrono::milliseconds>(left, 0ms, 60000ms);
  }
  void fail(const std::string& note) {
    std::lock_guard lock(mu_);
    ++f_.failures;
    if (f_.failure_notes.size() < 8) f_.failure_notes.push_back(note);
  }
  void seeker_segment(std::int64_t bytes) {
    std::lock_guard lock(mu_);
    ++f_.seeker_segments;
    f_.largest_segment = std::max(f_.largest_segment, bytes);
  }
  void seeker_refused() {
    std::lock_guard lock(mu_);
    ++f_.seeker_refusals;
  }
  void viewer_segment(double ms) {
    std::lock_guard lock(mu_);
    ++f_.viewer_segments;
    f_.viewer_slowest_ms = std::max(f_.viewer_slowest_ms, ms);
  }
  SeekingHlsFigures figures() {
    std::lock_guard lock(mu_);
    return f_;
  }

 private:
  std::atomic<clock_type::rep> end_;
  std::mutex mu_;
  SeekingHlsFigures f_;
};

// One player's session of one file: its playlists and init segment fetched.
struct Opened {
  std::vector<std::string> segments;
  std::vector<double> durations;
};

class Player {
 public:
  Player(const std::string& base, const SeededTorrent& t, std::string from_address)
      : gst_(base + "/gst/" + t.info_hash + "/"), from_(std::move(from_address)) {}

  HttpResponse get(const std::string& resource, std::chrono::milliseconds patience) const {
    HttpRequest r;
    r.url = gst_ + resource;
    r.from_address = from_;
    r.timeout = 120s;
    return request_as_player(r, patience);
  }

  // Master, media playlist and init as a player opens the file; none when
  // an answer was not 200 (`why` says which).
  std::optional<Opened> open(std::chrono::milliseconds patience, std::string& why) const {
    const auto master = get("master.m3u8?index=1", patience);
    const auto variants = uris_of(master.body);
    if (master.status != 200 || variants.empty()) return none("master", master, why);
    const auto playlist = get(variants.front(), patience);
    Opened o;
    std::string init_uri;
    o.segments = uris_of(playlist.body, &init_uri, &o.durations);
    if (playlist.status != 200 || o.segments.empty() || init_uri.empty()) return none("playlist", playlist, why);
    const auto init = get(init_uri, patience);
    if (init.status != 200 || !boxes_fill(init.body, {"ftyp", "moov"})) return none("init", init, why);
    return o;
  }

 private:
  static std::optional<Opened> none(const std::string& what, const HttpResponse& r, std::string& why) {
    // seeker() tells a refusal by finding ": 503 " in this text, so the colon, the status and the
    // spaces around it have to stay: a refused master gives "master: 503 " and then the error.
    why = what + ": " + std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 120);
    return std::nullopt;
  }
  const std::string gst_;
  const std::string from_;
};

bool is_segment(const HttpResponse& r) { return r.status == 200 && boxes_fill(r.body, {"styp", "sidx", "moof", "mdat"}); }

void seeker(const Player& player, std::uint64_t seed, SeekTally& tally) {
  std::mt19937_64 random(seed);
  while (!tally.over()) {
    std::string why;
    const auto opened = player.open(tally.patience(), why);
    if (!opened) {
      if (why.find(": 503 ") != std::string::npos) tally.seeker_refused();
      else if (!tally.over()) tally.fail("seeker " + why);
      std::this_thread::sleep_for(1s);
      continue;
    }
    const auto count = static_cast<std::int64_t>(opened->segments.size());
    // Four below index 0, so the first draw stands whatever it is: index 0 is already 4 away.
    // Later, with last at 20, draws from 17 to 23 are thrown back.
    std::int64_t last = -kSeekApart;
    while (!tally.over()) {
      std::int64_t next = last;
      while (count > kSeekApart && std::abs(next - last) < kSeekApart)
        next = std::uniform_int_distribution<std::int64_t>(0, count - 1)(random);
      last = next;
      const auto seg = player.get(opened->segments[static_cast<std::size_t>(next)], tally.patience());
      if (seg.status == 503) {
        tally.seeker_refused();
        break;  // the session may have given way: open it again
      }
      if (!is_segment(seg)) {
        if (!tally.over()) tally.fail("seeker segment " + std::to_string(next) + ": " + std::to_string(seg.status));
        break;
      }
      tally.seeker_segment(static_cast<std::int64_t>(seg.body.size()));
    }
  }
}

// Plays from the start at playback speed, asking each segment once the play
// head is within kViewerLead of it; a segment late stalls the play head.
void viewer(const Player& player, SeekTally& tally, std::atomic<bool>& playing) {
  std::string why;
  const auto opened = player.open(60s, why);
  if (!opened) {
    tally.fail("viewer " + why);
    // run_seeking_hls_load waits on this flag, so a failed viewer sets it too; otherwise the
    // seekers would start only when the first deadline had passed.
    playing = true;
    return;
  }
  auto head_zero = clock_type::now();  // when the play head was at 0
  double ahead_s = 0;                  // the end of the segments taken
  // Starts over at segment 0 after the last one, which also resets the play clock. open() turns
  // down an empty playlist, so the divisor is never 0.
  for (std::size_t k = 0; !tally.over(); k = (k + 1) % opened->segments.size()) {
    if (k == 0) {
      head_zero = clock_type::now();
      ahead_s = 0;
    }
    // With 4 s segments, ahead_s is 0, 4 and 8 for the first three, which puts due at -10, -6 and
    // -2 s: they are asked at once. The fourth has ahead_s 12 and is asked 2 s into the play.
    const auto due = head_zero + std::chrono::duration_cast<clock_type::duration>(
                                     std::chrono::duration<double>(ahead_s) - kViewerLead);
    std::this_thread::sleep_until(std::min(due, tally.end()));
    if (tally.over()) break;
    const auto asked = clock_type::now();
    const auto seg = player.get(opened->segments[k], 60s);
    const auto got = clock_type::now();
    if (!is_segment(seg) && seg.status == 503 && tally.over()) break;  // still retrying at the end
    if (!is_segment(seg)) {
      tally.fail("viewer segment " + std::to_string(k) + ": " + std::to_string(seg.status) + " " +
                 seg.body.substr(0, 120));
      // The failed segment is skipped and ahead_s keeps its value, so the next one is due at once.
      playing = true;
      continue;
    }
    tally.viewer_segment(std::chrono::duration<double, std::milli>(got - asked).count());
    playing = true;
    // The play head stood still while the segment was late.
    const auto head = std::chrono::duration<double>(got - head_zero).count();
    // If 12 s were taken and the segment arrives with the head at 15 s, head_zero moves 3 s later
    // and the head is back at 12. For segment 0 ahead_s is 0, so play starts when it arrives.
    if (head > ahead_s) head_zero += std::chrono::duration_cast<clock_type::duration>(
                            std::chrono::duration<double>(head - ahead_s));
    ahead_s += k < opened->durations.size() ? opened->durations[k] : 4.0;
  }
}

}  // namespace

SeekingHlsFigures run_seeking_hls_load(const SeekingHlsPlan& plan) {
  for (const auto* t : {&plan.heavy, &plan.viewed}) {
    const auto added =
        http_post_json(plan.base + "/torrents", nlohmann::json{{"action", "add"}, {"link", t->magnet}}.dump());
    if (added.status != 200) throw std::runtime_error("add " + t->name + ": " + added.body);
  }
  for (const auto* t : {&plan.heavy, &plan.viewed}) wait_for_metadata(plan.base, t->info_hash);

  // The viewer opens its session first, so the seekers' sessions fill the
  // rest; the load's end is set once the viewer has its first segment.
  SeekTally tally(clock_type::now() + 60s + plan.duration);
  std::atomic<bool> playing{false};
  const Player viewed(plan.base, plan.viewed, "127.0.0.9");
  std::thread view([&] { viewer(viewed, tally, playing); });
  while (!playing && !tally.over()) std::this_thread::sleep_for(100ms);
  const auto start = clock_type::now();
  // Must come before the clients start: the sampler is handed the end once and would keep the
  // earlier value.
  tally.end_at(start + plan.duration);

  std::vector<Player> players;
  // Filled before the seekers start, since they hold references to the elements and growth would
  // move them. The default 8 seekers get addresses ending in 10 to 17, apart from the viewer's 9.
  for (int i = 0; i < plan.seekers; ++i) players.emplace_back(plan.base, plan.heavy, "127.0.0." + std::to_string(10 + i));
  std::vector<RssSample> samples;
  std::vector<std::thread> clients;
  clients.emplace_back([&] { sample_rss(plan.server_pid, start, tally.end(), samples); });
  for (int i = 0; i < plan.seekers; ++i)
    clients.emplace_back([&, i] { seeker(players[static_cast<std::size_t>(i)], 41 + static_cast<std::uint64_t>(i), tally); });
  // samples has no lock, so it may be read only after this join.
  for (auto& c : clients) c.join();
  view.join();
  SeekingHlsFigures f = tally.figures();
  f.samples = std::move(samples);
  return f;
}

}  // namespace cv::test_support
