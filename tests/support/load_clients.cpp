#include "support/load_clients.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/load_parts.hpp"

namespace cv::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_random_file(const fs::path& out, std::int64_t size, std::uint64_t seed) {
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

double ms_between(load_clock::time_point a, load_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Tally::fail(const std::string& note) {
  std::lock_guard lock(mu_);
  ++f_.failures;
  if (f_.failure_notes.size() < 8) f_.failure_notes.push_back(note);
}

void Tally::whole(std::int64_t bytes, double ms, bool finished) {
  std::lock_guard lock(mu_);
  f_.whole_bytes += bytes;
  whole_ms_ += ms;
  if (finished) ++f_.whole_files;
}

void Tally::range(double first_byte_ms) {
  std::lock_guard lock(mu_);
  ++f_.ranges;
  range_ms_.push_back(first_byte_ms);
}

void Tally::segment(double ms) {
  std::lock_guard lock(mu_);
  ++f_.segments;
  segment_ms_.push_back(ms);
}

void Tally::run_start(double ms) {
  std::lock_guard lock(mu_);
  ++f_.runs;
  run_ms_.push_back(ms);
}

void Tally::compared(std::int64_t bytes, std::int64_t wrong) {
  std::lock_guard lock(mu_);
  f_.compared_bytes += bytes;
  f_.wrong_bytes += wrong;
}

LoadFigures Tally::figures() {
  std::lock_guard lock(mu_);
  LoadFigures f = f_;
  f.whole_mb_per_s = whole_ms_ > 0 ? static_cast<double>(f.whole_bytes) / 1048576.0 / (whole_ms_ / 1000) : 0;
  f.range_first_byte_ms = median_of(range_ms_);
  f.segment_ms = median_of(segment_ms_);
  f.run_start_ms = median_of(run_ms_);
  return f;
}

namespace {

struct CompareState {
  load_clock::time_point start;
  const Tally* tally;
  std::ifstream file;
  std::vector<char> expected;
  Compared* out;
};

std::size_t compare_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<CompareState*>(user);
  const std::size_t n = size * count;
  if (st->out->first_byte_ms < 0) st->out->first_byte_ms = ms_between(st->start, load_clock::now());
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

}  // namespace

Compared compared_get(const std::string& url, const Target& t, std::int64_t from, std::int64_t length,
                      const Tally& tally, const std::string& from_address) {
  Compared out;
  CompareState st{load_clock::now(), &tally, std::ifstream(t.local, std::ios::binary), {}, &out};
  st.file.seekg(from);
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  const std::string range = std::to_string(from) + "-" + (length < 0 ? "" : std::to_string(from + length - 1));
  const std::string interface = "host!" + from_address;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!from_address.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, compare_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, cut_at_end);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (from > 0 || length >= 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  st.start = load_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  out.ms = ms_between(st.start, load_clock::now());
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

void whole_reader(const std::string& base, const Target& t, Tally& tally, const std::string& from_address) {
  while (!tally.over()) {
    const auto c = compared_get(stream_url(base, t), t, 0, -1, tally, from_address);
    const bool right = answered_right(c, t.size, "whole " + t.local.filename().string(), tally);
    tally.whole(c.bytes, c.ms, right && !c.cut);
    if (!right) std::this_thread::sleep_for(1s);
  }
}

void sample_rss(pid_t pid, load_clock::time_point start, const Tally& tally, std::vector<RssSample>& out) {
  while (!tally.over()) {
    out.push_back({ms_between(start, load_clock::now()) / 1000, proc_status_bytes(pid, "VmRSS:")});
    std::this_thread::sleep_for(500ms);
  }
}

LoadFigures finish_figures(Tally& tally, std::vector<RssSample> samples, std::chrono::seconds settle) {
  LoadFigures f = tally.figures();
  f.samples = std::move(samples);
  std::vector<double> settled;
  const double settle_s = std::chrono::duration<double>(settle).count();
  for (const auto& s : f.samples) {
    f.peak_rss = std::max(f.peak_rss, s.rss);
    if (s.at_s < settle_s) continue;
    f.settled_peak_rss = std::max(f.settled_peak_rss, s.rss);
    settled.push_back(static_cast<double>(s.rss));
  }
  f.settled_median_rss = static_cast<std::int64_t>(median_of(settled));
  return f;
}

const SeededTorrent& torrent_of(const std::vector<SeededTorrent>& torrents, const fs::path& path) {
  for (const auto& t : torrents)
    if (fs::path(t.path) == path) return t;
  throw std::runtime_error("no torrent seeds " + path.string());
}

Target target(const SeededTorrent& t, std::size_t file) {
  if (file >= t.files.size()) throw std::runtime_error("torrent " + t.name + " has no file " + std::to_string(file));
  const fs::path local = t.files.size() == 1 ? fs::path(t.path) : fs::path(t.path).parent_path() / t.files[file].path;
  return {t.info_hash, static_cast<int>(file) + 1, local, t.files[file].size};
}

void add_and_wait(const std::string& base, const std::vector<SeededTorrent>& torrents) {
  for (const auto& t : torrents) {
    const auto added =
        http_post_json(base + "/torrents", nlohmann::json{{"action", "add"}, {"link", t.magnet}}.dump());
    if (added.status != 200) throw std::runtime_error("add " + t.name + ": " + added.body);
  }
  for (const auto& t : torrents) wait_for_metadata(base, t.info_hash);
}

}  // namespace cv::test_support
