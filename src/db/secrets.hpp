#pragma once
// The two server keys kept in kv, created once from the OS random source.
// Their values never go into a log line.
#include <array>
#include <cstdint>
#include <string>

#include "db/db.hpp"

namespace corvanta {

using StreamSecret = std::array<std::uint8_t, 32>;

// "viewer_secret": the stored text as it is (not trimmed); created as 64
// lower-case hex digits when missing or blank.
Result<std::string> load_or_create_viewer_secret(const Db& db);
// "v1_stream_secret": the 32 bytes of its hex text; a missing or unusable
// value is replaced by a new one.
Result<StreamSecret> load_or_create_v1_stream_secret(const Db& db);

}  // namespace corvanta
