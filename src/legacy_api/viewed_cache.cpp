/*
 * Answers the viewed marks and the cache report of the legacy API. The viewed handler validates
 * the body, then runs one job per action on the database's blocking path and turns a database
 * error into a 500. The cache handler combines the current settings with the torrent's status and
 * treats a missing status as an ordinary reply. Both read the hash through hash_at, so they accept
 * the same forms of it.
 */
#include "legacy_api/viewed_cache.hpp"

#include "auth/infohash.hpp"
#include "db/blocking.hpp"
#include "db/viewed_rows.hpp"
#include "http_torrents/status_assembly.hpp"
#include "http_torrents/status_records.hpp"
#include "legacy_api/legacy_json.hpp"

namespace corvanta::legacy_api {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;
namespace ht = http_torrents;

// Named jobs rather than lambdas: g++ 12 mishandles capturing lambda
// temporaries inside co_await expressions.
struct ListJob {
  std::optional<std::string> hash;
  Result<std::vector<ViewedItem>> operator()(Db& db) const {
    // The view points into the job's own string, so it holds for as long as the job lives.
    if (hash) return list_viewed(db, std::string_view(*hash));
    return list_viewed(db, std::nullopt);
  }
};
struct MarkJob {
  std::string hash;
  std::int64_t file_index = 0;
  Status<> operator()(Db& db) const { return mark_viewed(db, hash, file_index); }
};
struct UnmarkJob {
  std::string hash;
  // May be unset, unlike in MarkJob: rem needs only a hash and passes the missing index on to
  // unmark_viewed.
  std::optional<std::int64_t> file_index;
  Status<> operator()(Db& db) const { return unmark_viewed(db, hash, file_index); }
};

mux::Response ok_answer() {
  ordered_json out;
  out["ok"] = true;
  return json_answer(out);
}

// An absent hash and text that is no infohash both come back empty, so callers cannot tell the two
// apart.
std::optional<std::string> hash_at(const json& body) {
  auto text = json_text_at(body, "hash");
  if (!text) return std::nullopt;
  return auth::canonical_infohash(*text);
}

}  // namespace

awaitable<mux::Response> viewed_handler(SharedAppState app, std::string text) {
  auto parsed = parse_json_body(text);
  if (!parsed) co_return api_error_answer(parsed.error());
  const json body = std::move(*parsed);
  if (!body.is_object()) co_return api_error_answer(api_bad_request("Expected JSON object"));

  const std::string action = json_text_or_empty(body, "action");
  const auto hash = hash_at(body);
  const auto file_index = json_int_at(body, "file_index");

  if (action == "list") {
    ListJob job{hash};
    auto listed = co_await run_blocking(app->db, std::move(job));
    if (!listed) co_return api_error_answer(api_error(500, listed.error()));
    ordered_json out = ordered_json::array();
    for (const auto& item : *listed) out.push_back(ht::to_json(item));
    co_return json_answer(out);
  }
  if (action == "set") {
    // Tests whether the index is present, not its value, so file 0 can be marked.
    if (!hash || !file_index) co_return api_error_answer(api_bad_request("Missing hash or file_index"));
    MarkJob job{*hash, *file_index};
    auto marked = co_await run_blocking(app->db, std::move(job));
    if (!marked) co_return api_error_answer(api_error(500, marked.error()));
    co_return ok_answer();
  }
  if (action == "rem") {
    if (!hash) co_return api_error_answer(api_bad_request("Missing hash"));
    UnmarkJob job{*hash, file_index};
    auto unmarked = co_await run_blocking(app->db, std::move(job));
    if (!unmarked) co_return api_error_answer(api_error(500, unmarked.error()));
    co_return ok_answer();
  }
  co_return api_error_answer(api_bad_request("Unsupported viewed action: " + action));
}

awaitable<mux::Response> cache_handler(SharedAppState app, std::string text) {
  auto parsed = parse_json_body(text);
  if (!parsed) co_return api_error_answer(parsed.error());
  const auto settings = app->db.current_settings();
  // There is no object check here, unlike in viewed_handler: a body such as [] yields no hash and
  // gets a report with the capacity but no torrent.
  const auto hash = hash_at(*parsed);

  ht::CacheStatusResponse reply;
  reply.Capacity = settings->CacheSize;
  if (hash) {
    reply.Hash = *hash;
    auto status = co_await ht::torrent_status(app->ops, *hash);
    // A failed lookup is not reported; the reply then keeps its hash and capacity and leaves the
    // rest at its defaults.
    if (status) {
      // Read before the next line moves the status away.
      reply.Filled = status->loaded_size;
      reply.Torrent = std::move(*status);
    }
  }
  co_return json_answer(ht::to_json(reply));
}

}  // namespace corvanta::legacy_api
