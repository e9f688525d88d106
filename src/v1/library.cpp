/*
 * Answers the small client routes: server description, library listing, and fixed replies for
 * progress and requests. v1_health needs no device, while the other handlers stop when
 * authenticate_device fails and pass its error response on. For the listing, library_limit reads
 * the query, a database read supplies the stored torrents, and library_items turns those with a
 * catalogue id into entries that v1_library writes as JSON.
 */
#include "v1/library.hpp"


#include "db/blocking.hpp"
#include "lib/percent.hpp"
#include "lib/version.hpp"
#include "lib/white_space.hpp"
#include "v1/device_auth.hpp"
#include "v1/request_info.hpp"
#include "v1/resolve_query.hpp"
#include "v1/v1_json.hpp"

namespace corvanta::v1 {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kDefaultLimit = 20;
constexpr std::size_t kMaxLimit = 100;

}  // namespace

std::string service_name(std::string_view friendly_name) {
  std::string_view name = trim_white_space(friendly_name);
  if (name.empty() || ascii_lower(name) == "corvanta") return "corvanta";
  return std::string(name);
}

std::size_t library_limit(std::string_view query) {
  for (const auto& [key, value] : form_pairs(query)) {
    if (key != "limit") continue;
    auto v = parse_decimal_u64(value);
    // The first limit pair settles it even when unreadable: "limit=x&limit=5" gives 20.
    if (!v) return kDefaultLimit;
    if (*v == 0) return 1;
    return *v > kMaxLimit ? kMaxLimit : static_cast<std::size_t>(*v);
  }
  return kDefaultLimit;
}

std::vector<LibraryItem> library_items(const std::vector<TorrentRecord>& records, std::size_t limit) {
  std::vector<LibraryItem> out;
  for (const auto& record : records) {
    // The limit counts items put out, not records looked at, so records skipped for lack of an id
    // take no place. With limit 2 and the ids none, 5, 7 the result holds 5 and 7.
    if (out.size() >= limit) break;
    auto id = data_catalogue_id(record.data);
    if (!id || *id == 0) continue;
    const std::string category = ascii_lower(record.category);
    // A category other than these two, an empty one included, is listed as a movie.
    out.push_back({category == "tv" || category == "series" ? "tv" : "movie", *id,
                   std::to_string(record.timestamp)});
  }
  return out;
}

awaitable<mux::Response> v1_health(SharedAppState app, mux::Request req) {
  auto settings = app->db.current_settings();
  const auto* tls = req.ext.get<mux::IsTls>();
  ordered_json answer;
  // Missing settings pass an empty name, which service_name turns into the default.
  answer["service"] = service_name(settings ? settings->FriendlyName : std::string());
  answer["version"] = kNameVersion;
  answer["contract"] = kContractVersion;
  // A request without the TLS mark is passed on as not TLS, which leaves forwarded_https with the
  // headers to go by.
  answer["reach"] = forwarded_https(req.headers, tls && tls->value) ? "public" : "lan";
  answer["fetches"] = false;
  answer["seeks"] = false;
  answer["kind"] = "stream";
  answer["library"] = true;
  answer["diagnostics"] = true;
  answer["icon"] = server_icon_uri();
  co_return v1_json(200, answer);
}

awaitable<mux::Response> v1_library(SharedAppState app, mux::Request req) {
  auto device = co_await authenticate_device(*app, req);
  if (!device) co_return std::move(device).error();
  const std::size_t limit = library_limit(req.query());
  auto list = [](Db& db) { return list_torrent_records(db); };
  auto records = co_await run_blocking(app->db, std::move(list));
  ordered_json items = ordered_json::array();
  // A failed read lists nothing.
  if (records) {
    for (const auto& item : library_items(*records, limit)) {
      ordered_json j;
      j["type"] = item.type;
      j["tmdbId"] = item.tmdb_id;
      j["addedAt"] = item.added_at;
      items.push_back(std::move(j));
    }
  }
  co_return v1_json(200, ordered_json{{"items", std::move(items)}});
}

awaitable<mux::Response> v1_progress(SharedAppState app, mux::Request req) {
  auto device = co_await authenticate_device(*app, req);
  if (!device) co_return std::move(device).error();
  ordered_json answer;
  // Fixed values: the keys are there for the client to read, but no job is looked up.
  answer["job"] = nullptr;
  answer["playable"] = false;
  answer["token"] = "";
  co_return v1_json(200, answer);
}

awaitable<mux::Response> v1_request(SharedAppState app, mux::Request req) {
  auto device = co_await authenticate_device(*app, req);
  if (!device) co_return std::move(device).error();
  co_return v1_error(404, "not_supported");
}

}  // namespace corvanta::v1
