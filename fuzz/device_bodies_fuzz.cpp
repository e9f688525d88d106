// Any bytes as the body of a client device API request: the reader's
// promises (json_reader_checks.hpp) and the body check of the pairing and
// owner routes, which reads or refuses with 400 or 422 in plain text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json_reader_checks.hpp"
#include "v1/v1_json.hpp"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_checks::check_reader(text);

  static const std::vector<v1::BodyField> fields{
      {"label"}, {"device_code"}, {"olderThanDays", v1::FieldKind::count}};
  auto body = v1::parse_json_body_text("application/json", text, v1::BodyMedia::any_json, fields);
  if (!body) {
    const unsigned status = body.error().status;
    if (status != 400 && status != 422) std::abort();
    if (status == 422 && !nlohmann::json::accept(text)) std::abort();
    return 0;
  }
  if (body->has("label") && !body->text("label")) std::abort();
  if (body->has("olderThanDays") && !body->count("olderThanDays")) std::abort();
  return 0;
}
