/*
 * Carries text across the engine's C boundary; ffi_status builds its error from what
 * take_engine_string copied and freed.
 */
#include "ffi/engine_text.hpp"

#include <algorithm>
#include <cstring>

#include "cv_engine.h"
#include "lib/white_space.hpp"

namespace corvanta {

Result<std::string, FfiError> ffi_cstring(std::string_view text, std::string_view name) {
  if (text.find('\0') != std::string_view::npos) {
    return err(ffi_error(kFfiInvalidInput, std::string(name) + " contains interior NUL byte"));
  }
  return std::string(text);
}

std::optional<std::string> take_engine_string(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy = utf8_lossy(std::string_view(text, std::strlen(text)));
  // Freed only after the copy, because the view reads the engine's memory.
  cv_string_free(text);
  return copy;
}

Status<FfiError> ffi_status(std::int32_t code, char* error_text) {
  std::optional<std::string> message = take_engine_string(error_text);
  if (code == 0) return ok_unit();
  // The cast turns negative codes into huge values: -1 becomes 4294967295 and is capped to 5,
  // while 3 stays 3.
  std::uint32_t kind = std::min<std::uint32_t>(static_cast<std::uint32_t>(code), kFfiInternal);
  return err(ffi_error(kind, message ? std::move(*message) : std::string("unknown FFI error")));
}

}  // namespace corvanta
