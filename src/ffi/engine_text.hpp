#pragma once
// Texts across the engine boundary: arguments in (no NUL byte inside), the
// engine's own strings out (copied, then released exactly once), and the
// status code with its error text turned into an FfiError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/ffi_error.hpp"
#include "lib/result.hpp"

namespace corvanta {

// The text as a C string argument, or kind 1 "<name> contains interior NUL
// byte".
Result<std::string, FfiError> ffi_cstring(std::string_view text, std::string_view name);

// Copies an engine string (invalid UTF-8 becomes U+FFFD) and releases it
// with cv_string_free; none for a null pointer.
std::optional<std::string> take_engine_string(char* text);

// Always takes (and so frees) the error text first. 0 is success; any other
// code is kind min(code as unsigned, 5) with the engine's text, or "unknown
// FFI error" when it gave none.
Status<FfiError> ffi_status(std::int32_t code, char* error_text);

}  // namespace corvanta
