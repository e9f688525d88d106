/*
 * Reads columns selected through a BLOB cast back into optional values. nullable_int64 parses what
 * nullable_text returns, so NULL is told apart from a value in one place.
 */
#include "db/statement_args.hpp"

#include <charconv>

namespace corvanta::db {

Result<std::optional<std::string>> nullable_text(const Statement& stmt, int column) {
  auto blob = stmt.optional_blob(column);
  if (!blob) return err(std::move(blob).error());
  if (!*blob) return std::optional<std::string>{};
  const auto& bytes = **blob;
  return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

Result<std::optional<std::int64_t>> nullable_int64(const Statement& stmt, int column) {
  auto text = nullable_text(stmt, column);
  if (!text) return err(std::move(text).error());
  if (!*text) return std::optional<std::int64_t>{};
  std::int64_t value = 0;
  const char* first = (*text)->data();
  const char* last = first + (*text)->size();
  auto [end, ec] = std::from_chars(first, last, value);
  // The whole text must be one decimal integer: "42" gives 42, while "4x" stops before the end,
  // empty text holds no digits and a number beyond 64 bits is out of range.
  if (ec != std::errc() || end != last || first == last)
    return err("invalid column type at index " + std::to_string(column) + ", expected Integer");
  return std::optional<std::int64_t>(value);
}

}  // namespace corvanta::db
