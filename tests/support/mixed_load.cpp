#include "support/mixed_load.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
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
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void write_random(const fs::path& out, std::int64_t size, std::uint64_t seed) {
  std::ofstream file(out, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> chunk(1 << 16);
  for (std::int64_t at = 0; at < size;) {
    for (auto& word : chunk) word = random();
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size() * 8), size - at);
    file.write(reinterpret_cast<const char*>(chunk.data()), n);
    at += n;
  }
  if (!file.flush()) throw std::runtime_error("cannot write " + out.string());
}

// One file of the load: its /stream URL and its bytes on disk.
struct Target {
  std::string hash;
  int index = 1;  // from 1
  fs::path local;
  std::int64_t size = 0;
};

// What every client adds to; one lock for all, taken once a request.
class Tally {
 public:
  explicit Tally(clock_type::time_point end) : end_(end) {}
  bool over() const { return clock_type::now() >= end_; }
  clock_type::time_point end() const { return end_; }
  void fail(const std::string& note) {
    std::lock_guard lock(mu_);
    ++f_.failures;
    if (f_.failure_notes.size() < 8) f_.failure_notes.push_back(note);
  }
  void whole(std::int64_t bytes, double ms, bool finished) {
    std::lock_guard lock(mu_);
    f_.whole_bytes += bytes;
    whole_ms_ += ms;
    if (finished) ++f_.whole_files;
  }
  void range(double first_byte_ms) {
    std::lock_guard lock(mu_);
    ++f_.ranges;
    range_ms_.push_back(first_byte_ms);
  }
  void segment(double ms) {
    std::lock_guard lock(mu_);
    ++f_.segments;
    segment_ms_.push_back(ms);
  }
  void run_start(double ms) {
    std::lock_guard lock(mu_);
    ++f_.runs;
    run_ms_.push_back(ms);
  }
  void compared(std::int64_t bytes, std::int64_t wrong) {
    std::lock_guard lock(mu_);
    f_.compared_bytes += bytes;
    f_.wrong_bytes += wrong;
  }
  MixedLoadFigures figures() {
    std::lock_guard lock(mu_);
    MixedLoadFigures f = f_;
    f.whole_mb_per_s = whole_ms_ > 0 ? static_cast<double>(f.whole_bytes) / 1048576.0 / (whole_ms_ / 1000) : 0;
    f.range_first_byte_ms = median_of(range_ms_);
    f.segment_ms = median_of(segment_ms_);
    f.run_start_ms = median_of(run_ms_);
    return f;
  }

 private:
  const clock_type::time_point end_;
  std::mutex mu_;
  MixedLoadFigures f_;
  double whole_ms_ = 0;
  std::vector<double> range_ms_, segment_ms_, run_ms_;
};

// A GET of `length` bytes of a file from `from` (-1: to its end), every
// body byte compared with the file as it arrives; stopped at the load's end.
struct Compared {
  long status = 0;
  std::string error;
  double first_byte_ms = -1;
  double ms = 0;
  std::int64_t bytes = 0;
  std::int64_t wrong = 0;
  bool cut = false;  // the load ended first
};

struct CompareState {
  clock_type::time_point start;
  const Tally* tally;
  std::ifstream file;
  std::vector<char> expected;
  Compared* out;
};

std::size_t compare_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<CompareState*>(user);
  const std::size_t n = size * count;
  if (st->out->first_byte_ms < 0) st->out->first_byte_ms = ms_between(st->start, clock_type::now());
  st->expected.resize(n);
  st->file.read(st->expected.data(), static_cast<std::streamsize>(n));
  const auto got = static_cast<std::size_t>(std::max<std::streamsize>(st->file.gcount(), 0));
  std::int64_t wrong = static_cast<std::int64_t>(n - got);
  if (std::memcmp(data, st->expected.data(), got) != 0)
    for (std::size_t i = 0; i < got; ++i) wrong += data[i] != st->expected[i];
  st->out->wrong += wrong;
  st->out->bytes += static_cast<std::int64_t>(n);
  if (st->tally->over()) {
    st->out->cut = true;
    return 0;
  }
  return n;
}

// A transfer waiting for bytes when the load ends is cut too.
int cut_at_end(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CompareState*>(user);
  if (!st->tally->over()) return 0;
  st->out->cut = true;
  return 1;
}

Compared compared_get(const std::string& url, const Target& t, std::int64_t from, std::int64_t length,
                      const Tally& tally) {
  Compared out;
  CompareState st{clock_type::now(), &tally, std::ifstream(t.local, std::ios::binary), {}, &out};
  st.file.seekg(from);
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  const std::string range = std::to_string(from) + "-" + (length < 0 ? "" : std::to_string(from + length - 1));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, compare_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, cut_at_end);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (from > 0 || length >= 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  st.start = clock_type::now();
  const CURLcode rc = curl_easy_perform(curl);
  out.ms = ms_between(st.start, clock_type::now());
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  const bool cut = out.cut && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK);
  if (rc != CURLE_OK && !cut) out.error = curl_easy_strerror(rc);
  curl_easy_cleanup(curl);
  return out;
}

std::string stream_url(const std::string& base, const Target& t) {
  return base + "/stream?link=" + t.hash + "&index=" + std::to_string(t.index);
}

bool answered_right(const Compared& c, std::int64_t want_bytes, const std::string& what, Tally& tally) {
  tally.compared(c.bytes, c.wrong);
  std::string why;
  if (!c.error.empty()) why = c.error;
  else if (c.cut && c.bytes == 0) return true;  // the load ended before the answer began
  else if (c.status != 200 && c.status != 206) why = "status " + std::to_string(c.status);
  else if (c.wrong > 0) why = std::to_string(c.wrong) + " wrong bytes";
  else if (!c.cut && want_bytes >= 0 && c.bytes != want_bytes)
    why = std::to_string(c.bytes) + " of " + std::to_string(want_bytes) + " bytes";
  if (why.empty()) return true;
  tally.fail(what + ": " + why);
  return false;
}

void whole_reader(const std::string& base, const Target& t, Tally& tally) {
  while (!tally.over()) {
    const auto c = compared_get(stream_url(base, t), t, 0, -1, tally);
    const bool right = answered_right(c, t.size, "whole " + t.local.filename().string(), tally);
    tally.whole(c.bytes, c.ms, right && !c.cut);
    if (!right) std::this_thread::sleep_for(1s);
  }
}

void range_reader(const std::string& base, const Target& t, std::uint64_t seed, Tally& tally) {
  std::mt19937_64 random(seed);
  while (!tally.over()) {
    const std::int64_t length =
        std::uniform_int_distribution<std::int64_t>(64 << 10, 4 << 20)(random);
    const std::int64_t from = std::uniform_int_distribution<std::int64_t>(0, t.size - 1)(random);
    const std::int64_t want = std::min(length, t.size - from);
    const auto c = compared_get(stream_url(base, t), t, from, want, tally);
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
  std::size_t next = 0;
  for (int run = 0; !tally.over(); ++run) {
    // A run as a player opens the file: master, media playlist, init.
    const auto started = clock_type::now();
    const auto master = get(gst + "master.m3u8?index=" + std::to_string(t.index));
    const auto variants = uris_of(master.body);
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
    for (int k = 0; k < 8 && next < segments.size() && !tally.over(); ++k, ++next) {
      const auto asked = clock_type::now();
      const auto seg = get(gst + segments[next]);
      if (!ok(seg, "segment " + std::to_string(next))) break;
      const double ms = ms_between(asked, clock_type::now());
      if (k == 0) tally.run_start(ms_between(started, clock_type::now()));
      tally.segment(ms);
      tally.compared(static_cast<std::int64_t>(seg.body.size()), 0);
      if (!boxes_fill(seg.body, {"styp", "sidx", "moof", "mdat"}))
        tally.fail("hls segment " + std::to_string(next) + ": not whole fMP4 fragments");
    }
  }
}

const SeededTorrent& torrent_of(const MixedLoadPlan& plan, const fs::path& path) {
  for (const auto& t : plan.torrents)
    if (fs::path(t.path) == path) return t;
  throw std::runtime_error("no torrent seeds " + path.string());
}

Target target(const SeededTorrent& t, std::size_t file) {
  if (file >= t.files.size()) throw std::runtime_error("torrent " + t.name + " has no file " + std::to_string(file));
  const fs::path local = t.files.size() == 1 ? fs::path(t.path) : fs::path(t.path).parent_path() / t.files[file].path;
  return {t.info_hash, static_cast<int>(file) + 1, local, t.files[file].size};
}

}  // namespace

MixedMedia make_mixed_media(const fs::path& dir, std::int64_t video_bytes, std::int64_t pack_file_bytes) {
  MixedMedia m{dir / "video-a.mp4", dir / "video-b.mp4", dir / "pack"};
  fs::create_directories(m.pack);
  std::thread other([&] { make_video(m.video_b, video_bytes, 2); });
  make_video(m.video_a, video_bytes, 1);
  other.join();
  write_random(m.pack / "part-1.bin", pack_file_bytes, 11);
  write_random(m.pack / "part-2.bin", pack_file_bytes, 12);
  return m;
}

MixedLoadFigures run_mixed_load(const MixedLoadPlan& plan) {
  for (const auto& t : plan.torrents) {
    const auto added =
        http_post_json(plan.base + "/torrents", nlohmann::json{{"action", "add"}, {"link", t.magnet}}.dump());
    if (added.status != 200) throw std::runtime_error("add " + t.name + ": " + added.body);
  }
  for (const auto& t : plan.torrents) wait_for_metadata(plan.base, t.info_hash);
  const Target a = target(torrent_of(plan, plan.media.video_a), 0);
  const Target b = target(torrent_of(plan, plan.media.video_b), 0);
  const auto& pack = torrent_of(plan, plan.media.pack);
  const Target part1 = target(pack, 0), part2 = target(pack, 1);

  const auto start = clock_type::now();
  Tally tally(start + plan.duration);
  std::vector<RssSample> samples;
  std::vector<std::thread> clients;
  clients.emplace_back([&] { sample_rss(plan.server_pid, start, tally.end(), samples); });
  clients.emplace_back([&] { whole_reader(plan.base, a, tally); });
  clients.emplace_back([&] { whole_reader(plan.base, part2, tally); });
  clients.emplace_back([&] { range_reader(plan.base, b, 21, tally); });
  clients.emplace_back([&] { range_reader(plan.base, part1, 22, tally); });
  clients.emplace_back([&] { hls_player(plan.base, a, "127.0.0.2", 31, tally); });
  clients.emplace_back([&] { hls_player(plan.base, b, "127.0.0.3", 32, tally); });
  clients.emplace_back([&] { hls_player(plan.base, b, "127.0.0.4", 33, tally); });
  for (auto& c : clients) c.join();

  MixedLoadFigures f = tally.figures();
  f.samples = std::move(samples);
  std::vector<double> settled;
  const double settle_s = std::chrono::duration<double>(plan.settle).count();
  for (const auto& s : f.samples) {
    f.peak_rss = std::max(f.peak_rss, s.rss);
    if (s.at_s < settle_s) continue;
    f.settled_peak_rss = std::max(f.settled_peak_rss, s.rss);
    settled.push_back(static_cast<double>(s.rss));
  }
  f.settled_median_rss = static_cast<std::int64_t>(median_of(settled));
  return f;
}

}  // namespace cv::test_support
