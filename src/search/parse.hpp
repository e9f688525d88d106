#pragma once
// Indexer answers read into uniform hits: Jackett JSON results, a Prowlarr
// JSON array or a Torznab RSS/XML feed. A failure means "not this flavour".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "search/flavour.hpp"
#include "search/hit.hpp"

namespace corvanta::search {

// Hits kept from one answer; the rest of a longer answer is not read.
inline constexpr std::size_t kMaxItemsPerAnswer = 2000;
// Bytes of text kept per XML element (longer text is cut at a character).
inline constexpr std::size_t kMaxElementText = 32u << 10;

struct ParseFailed {};

Result<HitList, ParseFailed> parse_indexer_response(Flavour flavour, std::string_view body);

Result<HitList, ParseFailed> parse_jackett(std::string_view body);
Result<HitList, ParseFailed> parse_prowlarr(std::string_view body);
Result<HitList, ParseFailed> parse_torznab(std::string_view body);

// 40 lower-case hex digits of an info-hash given whole, or found after
// "xt=urn:btih:" or "urn:btih:" in a link.
std::optional<std::string> extract_info_hash(const std::optional<std::string>& text);
std::optional<std::string> extract_info_hash(std::string_view text);

// The "xl" length of a magnet (or any text with a query).
std::optional<std::uint64_t> magnet_exact_length(const std::optional<std::string>& text);

// A Jackett size name such as "1,46 GB" or "700 МБ" in bytes.
std::optional<std::uint64_t> size_from_name(std::string_view text);
// The vertical resolution class of a Jackett quality value.
std::optional<std::uint32_t> quality_class(std::uint64_t value);
std::optional<std::string> dynamic_range_of(std::string_view videotype);

// A trimmed decimal number without sign; none on overflow or any other byte.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace corvanta::search
