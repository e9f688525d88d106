#pragma once
// The viewed table: files of a torrent a player marked as watched.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace corvanta {

struct ViewedItem {
  std::string hash;
  std::int64_t file_index = 0;
  bool operator==(const ViewedItem&) const = default;
};

// A blank hash does nothing; a hash that is not an info-hash is an error.
Status<> mark_viewed(const Db& db, std::string_view hash, std::int64_t file_index);
// With a hash: its marks by file index; without: all marks by hash, then index.
Result<std::vector<ViewedItem>> list_viewed(const Db& db, std::optional<std::string_view> hash);
// One mark when an index of 0 or more is given, else every mark of the hash.
Status<> unmark_viewed(const Db& db, std::string_view hash, std::optional<std::int64_t> file_index);

}  // namespace corvanta
