#pragma once
// The engine's own announce URLs, read once at start from the trackers file
// (or the built-in list when there is none), and the URL checks they share
// with the registry's tracker-list hook.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/announce_entry.hpp>

namespace cv::engine {

// "http://", "https://" or "udp://", case-sensitive.
bool is_tracker_scheme(std::string_view url);
// A tracker scheme, no control bytes or spaces, a non-empty authority
// without a user part, and a host that is not link-local.
bool usable_tracker_url(std::string_view url);

// Own URLs (tracker scheme, each once) at tier 0, then extra URLs not yet
// present at tier 1.
std::vector<lt::announce_entry> build_announce_list(const std::vector<std::string>& own,
                                                    const std::vector<std::string>& extra);

class Trackers {
 public:
  // An empty path or a missing file gives the built-in list; a file that
  // cannot be read throws "trackers file <path>: cannot read" or
  // "...: read error". A file without usable lines gives an empty list.
  explicit Trackers(std::string path);

  static std::vector<std::string> builtin();

  std::vector<std::string> list() const;
  // The usable URLs of `own`, each once, then (unless private) the engine's.
  std::vector<std::string> merge_for(const std::vector<std::string>& own, bool is_private) const;

 private:
  mutable std::mutex mutex_;
  std::string path_;
  std::vector<std::string> urls_;
};

}  // namespace cv::engine
