#pragma once
// FfiError: the error of every engine call, with the HTTP status that a
// handler answers it with.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta {

enum FfiErrorKind : std::uint32_t {
  kFfiInvalidInput = 1,  // bad argument (or a text with a NUL byte)
  kFfiNotHeld = 2,       // torrent not held, or no such file
  kFfiTimeout = 3,       // a wait ran out of time
  kFfiCancelled = 4,     // cancelled, or the engine is stopping
  kFfiInternal = 5,      // everything else
};

struct FfiError {
  std::string message;
  std::uint32_t kind = kFfiInternal;

  bool operator==(const FfiError&) const = default;
};

inline FfiError ffi_error(std::uint32_t kind, std::string message) {
  return FfiError{std::move(message), kind};
}

// 1 → 400, 2 → 404, 3 → 504, 4 → 408, anything else → 500.
std::uint16_t ffi_http_status(std::uint32_t kind);
inline std::uint16_t ffi_http_status(const FfiError& e) { return ffi_http_status(e.kind); }

// The error of a blocking task that failed instead of returning.
FfiError ffi_join_error(std::string_view description);

}  // namespace corvanta
