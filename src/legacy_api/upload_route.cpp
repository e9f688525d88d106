/*
 * Takes an uploaded torrent from the multipart body to the engine and the database. The body is
 * first read into an UploadForm, whose fields are copied out before the form is released. The
 * engine adds the file under a guard, then the record is saved, and only after that do the known
 * hashes, the stored blob, the cached peers and the prewarm follow. A failed save undoes the add
 * through the same guard, so that order matters.
 */
#include "legacy_api/upload_route.hpp"

#include <map>

#include "auth/infohash.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/add_guard.hpp"
#include "http_torrents/peer_sync.hpp"
#include "http_torrents/status_assembly.hpp"
#include "http_torrents/torrent_file_hash.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "legacy_api/legacy_json.hpp"
#include "legacy_api/multipart_form.hpp"
#include "lib/white_space.hpp"

namespace corvanta::legacy_api {
namespace {

using boost::asio::awaitable;
namespace ht = http_torrents;

// Filled by read_form. An unset torrent means that no file part with content arrived.
struct UploadForm {
  std::optional<Bytes> torrent;
  std::map<std::string, std::string> texts;  // a later part replaces an earlier one

  std::optional<std::string> text(const std::string& name) const {
    auto it = texts.find(name);
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
  // Stored unless the owner says "false" or "0" (any case).
  bool save() const {
    auto s = text("save");
    if (!s) return true;
    const std::string lower = ascii_lower(*s);
    // Other texts count as yes: "FALSE" is lowered and turns saving off, while "no" or an empty
    // text still saves.
    return lower != "false" && lower != "0";
  }
};

Result<UploadForm, ApiError> read_form(std::string_view body, std::string_view boundary) {
  UploadForm form;
  MultipartReader reader(body, boundary);
  for (;;) {
    auto next = reader.next();
    if (!next) return err(std::move(next).error());
    // The outer result reports a malformed body; an empty optional inside it marks the end of the
    // parts.
    if (!*next) return form;
    const MultipartPart& part = **next;
    if (!part.name || part.name->empty()) continue;
    // The first file part with content wins. An empty one is skipped, so a later part can still
    // supply the file, and a further one after that lands among the texts under its own name.
    if ((*part.name == "file" || *part.name == "torrent") && !form.torrent) {
      // Checked before the copy below, so an oversized file is never duplicated in memory.
      if (part.content.size() > kTorrentFileLimit)
        return err(api_error(413, "Torrent file exceeds 16 MiB limit"));
      if (part.content.empty()) continue;
      form.torrent.emplace(part.content.begin(), part.content.end());
      continue;
    }
    form.texts[*part.name] = utf8_lossy(part.content);
  }
}

}  // namespace

awaitable<mux::Response> upload_handler(SharedAppState app, mux::Request req) {
  const std::string* content_type = req.headers.get("content-type");
  auto boundary = multipart_boundary(content_type ? *content_type : std::string());
  if (!boundary) co_return api_error_answer(boundary.error());
  auto body = co_await read_request_body(req);
  if (!body) co_return api_error_answer(body.error());

  // An optional, so the form can be released with reset() long before the coroutine ends; the
  // inner block does the same for the parse result.
  std::optional<UploadForm> form;
  {
    auto read = read_form(*body, *boundary);
    if (!read) co_return api_error_answer(read.error());
    form.emplace(std::move(*read));
  }
  body->clear();
  body->shrink_to_fit();  // the form holds its own copy of the file
  if (!form->torrent) co_return api_error_answer(api_bad_request("Missing torrent file part"));

  const auto title = form->text("title");
  const auto poster = form->text("poster");
  const auto category = form->text("category");
  const auto data = form->text("data");
  const bool save = form->save();
  Bytes torrent = std::move(*form->torrent);
  form.reset();

  // Taken before the engine sees the file and kept in the coroutine's frame, because undo_add
  // needs it if the save fails.
  auto guard = co_await ht::guard_add(app->torrents, ht::torrent_file_infohash(torrent));
  auto added = co_await add_engine_torrent_file(app->engine, torrent, title.value_or(""));
  if (!added) co_return api_error_answer(api_error_from_ffi(added.error()));
  const EngineTorrentStatus status = std::move(*added);
  auto hash = auth::canonical_infohash(status.hash);
  if (!hash) co_return api_error_answer(api_error(500, "Engine returned invalid hash"));

  // The row first: an upload whose row cannot be written leaves nothing behind.
  auto saved = co_await ht::save_torrent_record(app->ops, *hash, status, torrent,
                                                "magnet:?xt=urn:btih:" + *hash, title, poster,
                                                category, data, save);
  if (!saved) {
    co_await ht::undo_add(app->torrents, guard, *hash);
    co_return api_error_answer(saved.error());
  }
  // Reached only after a successful save. The answer does not depend on the results of the steps
  // from here to the prewarm.
  known_hash_insert(*app, *hash);
  co_await ht::touch_torrent(app->torrents, *hash);
  // The last use of the file's bytes, so they can be moved; the engine and the record needed them
  // earlier.
  co_await ht::save_torrent_blob(app->torrents, *hash, std::move(torrent));
  co_await ht::connect_cached_peers(app->torrents, *hash);
  // Prewarming needs a known file list, and it is left out when readers are already active.
  if (!status.file_stats.empty() && status.active_readers == 0 && app->ops && app->ops->prewarm)
    prewarm_largest_file(*app->ops->prewarm, app->engine, *hash, status.file_stats);
  co_return json_answer(ht::to_json(ht::build_status_dto(status, *saved)));
}

}  // namespace corvanta::legacy_api
