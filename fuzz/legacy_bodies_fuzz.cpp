// Any bytes as the body of a legacy API action: the reader's promises
// (json_reader_checks.hpp), the lenient fields the torrent actions take
// (the "data" member as text included) and the strict settings patch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_torrents/settings_records.hpp"
#include "json_reader_checks.hpp"
#include "legacy_api/body_fields.hpp"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_checks::check_reader(text);

  auto body = legacy_api::parse_json_body(text);
  if (!body) {
    if (body.error().status != 400) std::abort();
    return 0;
  }
  if (fuzz_checks::nesting_of(*body) > kJsonDepthMost) std::abort();
  (void)legacy_api::json_text_or_empty(*body, "action");
  (void)legacy_api::json_int_at(*body, "file_index");
  (void)legacy_api::json_flag_at(*body, "save_to_db");
  auto meta = legacy_api::read_meta_fields(*body, legacy_api::json_data_at(*body));
  // The stored "data" text reads back as the member it came from.
  if (meta.data && body->is_object()) {
    const auto& member = (*body)["data"];
    if (member.is_structured() || member.is_boolean()) {
      auto again = read_json(*meta.data);
      if (!again || *again != member) std::abort();
    }
  }

  // The settings action's patch: "sets", else the whole body, read strictly.
  auto strict = read_strict_json(text);
  if (!strict || !strict->is_object()) return 0;
  auto sets = strict->find("sets");
  nlohmann::json source = sets != strict->end() ? std::move(*sets) : std::move(*strict);
  auto patch = http_torrents::settings_patch_from_json(std::move(source));
  if (patch) (void)http_torrents::settings_patch_to_json(*patch).dump();
  return 0;
}
