#pragma once
// What the server answers as a search endpoint itself: the Torznab
// capabilities document and RSS feed, the JSON hit list, and the query of
// both routes.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "search/hit.hpp"

namespace corvanta::search {

struct TorznabQuery {
  std::optional<std::string> query, q, t, source;
};

TorznabQuery parse_torznab_query(std::optional<std::string_view> raw);

// The five XML special characters escaped; characters XML 1.0 does not
// allow (and ill-formed UTF-8) dropped, so the output is always well-formed.
std::string xml_escape(std::string_view text);

const std::string& torznab_caps_document();
std::string render_torznab_rss(const HitList& hits);

nlohmann::ordered_json to_torznab_json_hit(const SearchReleaseHit& hit);

}  // namespace corvanta::search
