/*
 * Maps error kinds to HTTP statuses and wraps a failed blocking task's description as an internal
 * error, which therefore answers 500.
 */
#include "ffi/ffi_error.hpp"

namespace corvanta {

std::uint16_t ffi_http_status(std::uint32_t kind) {
  switch (kind) {
    case kFfiInvalidInput:
      return 400;
    case kFfiNotHeld:
      return 404;
    case kFfiTimeout:
      return 504;
    case kFfiCancelled:
      return 408;
    default:
      return 500;
  }
}

FfiError ffi_join_error(std::string_view description) {
  return ffi_error(kFfiInternal, "FFI blocking task failed: " + std::string(description));
}

}  // namespace corvanta
