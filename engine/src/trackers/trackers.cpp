/*
 * Decides which tracker URLs are acceptable, loads the shared list and joins it with a torrent's
 * own trackers. The shared list is filled once, in the constructor, from a file or from the
 * built-in set; later calls read it under the mutex. Joining puts the torrent's own URLs first and
 * keeps the first copy of a duplicate, comparing the text exactly.
 */
#include "trackers/trackers.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "util/text.hpp"

namespace cv::engine {

bool is_tracker_scheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("udp://");
}

bool usable_tracker_url(std::string_view url) {
  if (!is_tracker_scheme(url)) return false;
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    // Refuses control characters, space and DEL. The unsigned cast lets bytes from 128 up pass; as
    // a signed char they would be negative and fail the test.
    if (b < 33 || b == 127) return false;
  }
  // The scheme check above guarantees that "://" is found.
  const std::size_t start = url.find("://") + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  // An IPv6 host is full of colons, so it is read up to the closing bracket instead of the first
  // colon; empty brackets are refused. Otherwise "host:80" gives "host".
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // Lowercased so that the link-local prefixes below match in either case. The test is on the
  // text; no name is resolved.
  const std::string lower = to_lower_ascii(host);
  if (lower.empty()) return false;
  for (const char* link_local : {"169.254.", "fe80:", "::ffff:169.254."})
    if (lower.starts_with(link_local)) return false;
  return true;
}

// Own trackers get tier 0 and extras tier 1, and libtorrent prefers lower tiers. Own {A, B} with
// extra {B, C} gives A and B in tier 0 and C in tier 1. Own URLs are checked for their scheme;
// extras are taken as they are.
std::vector<lt::announce_entry> build_announce_list(const std::vector<std::string>& own,
                                                    const std::vector<std::string>& extra) {
  std::vector<lt::announce_entry> out;
  std::vector<std::string> seen;
  auto push = [&](const std::string& url, std::uint8_t tier) {
    if (std::find(seen.begin(), seen.end(), url) != seen.end()) return;
    seen.push_back(url);
    lt::announce_entry e(url);
    e.tier = tier;
    out.push_back(std::move(e));
  };
  for (const auto& url : own)
    if (is_tracker_scheme(url)) push(url, 0);
  for (const auto& url : extra) push(url, 1);
  return out;
}

std::vector<std::string> Trackers::builtin() {
  return {
      "http://tracker.opentrackr.org/ann?magnet",
      "http://tracker.bt4g.com/announce",
      "http://tracker.files.fm:80/announce",
      "http://tracker.openbittorrent.com:2710/announce",
      "http://bt.okmp3.ru:80/announce",
      "http://tracker.torrent.eu.org:1337/announce",
      "http://tracker.gbitt.info:6961/announce",
      "udp://tracker.opentrackr.org:2710",
      "udp://open.stealth.si:6969/announce",
      "udp://tracker.torrent.eu.org:1337/announce",
      "http://tracker.renfei.net/announce",
      "udp://exodus.desync.com:6969/announce",
  };
}

Trackers::Trackers(std::string path) : path_(std::move(path)) {
  std::error_code ec;
  // A missing file means the built-in set, but one that exists and can't be read throws. A
  // readable file without a usable line leaves the list empty.
  if (path_.empty() || !std::filesystem::exists(path_, ec)) {
    urls_ = builtin();
    return;
  }
  const std::string cannot_read = "trackers file " + path_ + ": cannot read";
  // Checked apart because on some platforms a directory opens as a stream and fails only on
  // reading.
  if (std::filesystem::is_directory(path_, ec)) throw std::runtime_error(cannot_read);
  std::ifstream in(path_);
  if (!in) throw std::runtime_error(cannot_read);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = trim_space(line);
    if (text.empty() || text.front() == '#' || !usable_tracker_url(text)) continue;
    urls_.emplace_back(text);
  }
  // The normal end of the file sets both fail and eof, so fail without eof, or bad, marks a real
  // error.
  if (in.bad() || (in.fail() && !in.eof()))
    throw std::runtime_error("trackers file " + path_ + ": read error");
}

std::vector<std::string> Trackers::list() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

// Unlike build_announce_list, this puts the torrent's own URLs through the full check, and it
// returns plain URLs without tiers. A private torrent gets nothing from the shared list.
std::vector<std::string> Trackers::merge_for(const std::vector<std::string>& own,
                                             bool is_private) const {
  std::vector<std::string> out;
  for (const auto& url : own)
    if (usable_tracker_url(url) && std::find(out.begin(), out.end(), url) == out.end())
      out.push_back(url);
  if (!is_private) {
    std::lock_guard lock(mutex_);
    for (const auto& url : urls_)
      if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  }
  return out;
}

}  // namespace cv::engine
