# Turns one file into a C++ source holding its bytes and their SHA-256.
# Run as: cmake -DINPUT=<file> -DOUTPUT=<cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_file.cmake
# The source defines, in NAMESPACE:
#   std::string_view SYMBOL();          the file's bytes
#   std::string_view SYMBOL_sha256();   their SHA-256 as 64 lower-case hex digits
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "embed_file: ${INPUT} does not exist")
endif()
file(READ "${INPUT}" hex HEX)
file(SHA256 "${INPUT}" digest)
file(SIZE "${INPUT}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line of 32 bytes each keeps the compiler's input readable.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
set(text "// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char kBytes[${size} + 1] = {
${bytes}'\\0'};
}  // namespace

std::string_view ${SYMBOL}() { return std::string_view(kBytes, ${size}); }
std::string_view ${SYMBOL}_sha256() { return \"${digest}\"; }

}  // namespace ${NAMESPACE}
")
# Rewrite only on change, so an unchanged input triggers no recompilation.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
