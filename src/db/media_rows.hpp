#pragma once
// The probes and keyframe_plans tables: JSON texts of the media subsystem,
// stored as given under "<info-hash>:<file index>" keys, newest rows kept.
#include <optional>
#include <string>

#include "db/db.hpp"

namespace corvanta {

inline constexpr std::size_t kProbeMaxRows = 500;
inline constexpr std::size_t kKeyframePlanMaxRows = 256;

// The key of both tables; the hash part in its canonical form.
std::string media_cache_key(std::string_view hash, std::int64_t file_index);

// A key whose hash part is no info-hash finds nothing and cannot be saved.
Result<std::optional<std::string>> load_probe(const Db& db, std::string_view cache_key);
Status<> save_probe(const Db& db, std::string_view cache_key, std::string_view probe_json);
Result<std::optional<std::string>> load_keyframe_plan(const Db& db, std::string_view cache_key);
Status<> save_keyframe_plan(const Db& db, std::string_view cache_key, std::string_view plan_json);

}  // namespace corvanta
