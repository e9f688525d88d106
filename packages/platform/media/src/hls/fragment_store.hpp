#pragma once
// A session's init segment and finished media segments, kept in memory in a
// bounded window around the newest request. Every operation takes the
// store's mutex for one map operation only; bytes are shared and immutable,
// so a lookup hands out a reference, not a copy.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvanta::media {

using SharedBytes = std::shared_ptr<const std::string>;

inline constexpr std::uint64_t kStoreMaxBytes = 0x6000000;  // 96 MiB
inline constexpr std::int64_t kStoreKeepAhead = 20;         // segments kept past the request

class FragmentStore {
 public:
  SharedBytes get_segment(std::int64_t n) const;  // null when absent
  bool has_segment(std::int64_t n) const;
  SharedBytes get_init() const;  // null when absent
  bool has_init() const;
  // The init segment is published once a session; later ones are ignored.
  // True when this call stored it.
  bool set_init_if_absent(SharedBytes init);
  // Stores segment n (an empty one is dropped), then trims to the window
  // [requested - keep_behind, requested + 20] and to 96 MiB, never removing n.
  void insert_segment(std::int64_t n, SharedBytes bytes, std::int64_t requested,
                      std::uint64_t keep_behind);
  // Removes the segments outside [center - behind, center + ahead] but `keep`.
  void trim_store(std::int64_t center, std::uint64_t behind, std::uint64_t ahead,
                  std::optional<std::int64_t> keep = std::nullopt);
  std::uint64_t total_bytes() const;
  std::size_t segment_count() const;
  void clear_store();

 private:
  void trim_locked(std::int64_t center, std::uint64_t behind, std::uint64_t ahead,
                   std::optional<std::int64_t> keep);
  void erase_locked(std::map<std::int64_t, SharedBytes>::iterator it);

  mutable std::mutex mu_;
  SharedBytes init_;
  std::map<std::int64_t, SharedBytes> segments_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace corvanta::media
