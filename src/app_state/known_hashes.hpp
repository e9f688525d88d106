#pragma once
// KnownHashes: the info-hashes seen lately (at most 4096, the oldest dropped
// first), so the access layer can let stream links of library torrents pass.
// Holds canonical hashes only: 40 lower-case hex digits.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvanta {

inline constexpr std::size_t kKnownHashesMax = 4096;

class KnownHashes {
 public:
  // A hash already known becomes the newest.
  void insert(const std::string& hash);
  void remove(const std::string& hash);
  bool contains(const std::string& hash) const { return members_.count(hash) != 0; }
  std::size_t size() const { return members_.size(); }

 private:
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> members_;
};

// The shared set behind its mutex; locked only for one map operation.
class SharedKnownHashes {
 public:
  // Canonicalises an info-hash or magnet link; other texts are ignored.
  void insert_link(std::string_view link_or_hash);
  void remove_link(std::string_view link_or_hash);
  bool contains_link(std::string_view link_or_hash) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  KnownHashes set_;
};

}  // namespace corvanta
