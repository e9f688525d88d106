// Any bytes as a Content-Type line and a multipart/form-data body: the
// reader ends or fails within its limits, its parts are views into the body,
// and a reader that ended or failed stays so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "legacy_api/multipart_form.hpp"

using namespace corvanta::legacy_api;

namespace {

void read_all(std::string_view body, std::string_view boundary, const MultipartLimits& limits) {
  MultipartReader reader(body, boundary, limits);
  std::size_t parts = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      if (next.error().status != 400) std::abort();
      auto again = reader.next();
      if (again || again.error().message != next.error().message) std::abort();
      return;
    }
    if (!*next) {
      auto again = reader.next();
      if (!again || *again) std::abort();
      return;
    }
    if (++parts > limits.max_parts) std::abort();
    const std::string_view content = (*next)->content;
    const char* end = body.data() + body.size();
    if (!content.empty() && (content.data() < body.data() || content.data() + content.size() > end)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view body = input.substr(line_end + 1);
  auto boundary = multipart_boundary(input.substr(0, line_end));
  if (boundary && (boundary->empty() || boundary->size() > 70)) std::abort();
  const std::string chosen = boundary ? *boundary : std::string("XyZ");
  read_all(body, chosen, MultipartLimits{});
  read_all(body, chosen,
           MultipartLimits{.max_parts = 3, .max_header_line = 64, .max_header_block = 128, .max_header_lines = 4});
  return 0;
}
