#pragma once
// The links under which resolve found torrents through search, so that a
// signed link can add its torrent again once the engine has let it go.
// At most 512 hashes, the oldest dropped first; never stored.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvanta::v1 {

inline constexpr std::size_t kSourceLinkCapacity = 512;

class SourceLinkCache {
 public:
  // A blank link is ignored; a known hash gets the new link and becomes the
  // newest.
  void remember(std::string_view hash, std::string_view link);
  std::optional<std::string> lookup(std::string_view hash) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> links_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace corvanta::v1
