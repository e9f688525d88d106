/*
 * Offers the engine's operations as coroutines that answer with a Result. An operation checks the
 * strings it is given, packs them into a closure that owns them, and runs one C function on the
 * blocking pool under an ordinary call permit. json_call serves the functions that answer a text,
 * status_call those that answer only a status, and export_engine_torrent handles its byte buffer
 * itself. get_engine_torrent goes further: it reads the status at once, then joins the torrent's
 * metadata wait, which engine_runner runs on the wait threads without an ordinary permit.
 */
#include "ffi/engine_ops.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>

#include "async/timeout.hpp"

#include "cv_engine.h"
#include "ffi/engine_call.hpp"
#include "ffi/engine_text.hpp"

namespace corvanta {

using ffi_detail::call_engine;

namespace {

// The body of a call that answers one JSON text, read by `parse` on the
// thread of the call.
template <class Parse, class Call>
auto json_body(Call call, Parse parse) {
  return [call = std::move(call), parse = std::move(parse)](EngineHolder* raw) {
    char* json = nullptr;
    char* error_text = nullptr;
    std::int32_t code = call(raw, &json, &error_text);
    auto status = ffi_status(code, error_text);
    // Taken before the status is looked at, so a text set beside a failure is not left behind.
    auto text = take_engine_string(json);
    using R = decltype(parse(text));
    // Wrapped in R explicitly: the lambda's return type is deduced, so both returns must have the
    // same type.
    if (!status) return R(err(std::move(status).error()));
    return parse(text);
  };
}

// An ordinary call that answers one JSON text.
template <class Parse, class Call>
auto json_call(SharedEngine engine, Call call, Parse parse) {
  // Copied in a statement of its own. Arguments are evaluated in no fixed order, so reading the
  // pool beside std::move(engine) could go through an emptied pointer.
  auto pool = engine->call_permits();
  // The awaitable is handed on without a coroutine of its own; call_engine's frame owns what is
  // moved in here.
  return call_engine(std::move(engine), std::move(pool),
                     json_body(std::move(call), std::move(parse)));
}

// A call that answers only its status.
template <class Call>
EngineResult<Unit> status_call(SharedEngine engine, Call call) {
  // Taken before `engine` is moved, as in json_call.
  auto pool = engine->call_permits();
  return call_engine(std::move(engine), std::move(pool),
                     [call = std::move(call)](EngineHolder* raw) -> Result<Unit, FfiError> {
                       char* error_text = nullptr;
                       std::int32_t code = call(raw, &error_text);
                       return ffi_status(code, error_text);
                     });
}

}  // namespace

// Closures are named before they go into a co_await: g++ 12 destroys a
// closure temporary of a co_await expression twice.
const auto parse_torrent = [](const std::optional<std::string>& text) {
  // Captures nothing, so concurrent calls can use it; json_call receives a copy.
  return parse_engine_torrent(text);
};

namespace {

// How often a wait that holds no place of its own reads the status:
// metadata that came meanwhile is seen within this.
constexpr std::chrono::milliseconds kMetadataLookEvery{1000};

// Settled means there is no reason to wait on: either the read failed, and the caller gets that
// error, or the files are listed. A success with no files means the metadata is still missing.
bool settled_status(const Result<EngineTorrentStatus, FfiError>& status) {
  return !status || !status->file_stats.empty();
}

// Asks with a wait of 0 and no cancel flag, so the call does not sit out a metadata wait. `hash`
// must already have passed ffi_cstring, since only its c_str() reaches the engine.
EngineResult<EngineTorrentStatus> read_status(SharedEngine engine, std::string hash) {
  auto call = [h = std::move(hash)](EngineHolder* raw, char** json, char** error_text) {
    return cv_engine_get(raw, h.c_str(), 0, nullptr, json, error_text);
  };
  co_return co_await json_call(std::move(engine), std::move(call), parse_torrent);
}

// The engine waits of one torrent, on the wait threads, each until its flag
// is raised or the engine's own bound passed. The engine is held only by
// the call in flight.
MetadataRunner engine_runner(const SharedEngine& engine, std::string hash) {
  // The runner is handed to MetadataWaits, which the handle owns. A shared pointer kept there
  // would form a cycle and hold off the handle's destructor.
  std::weak_ptr<EngineHandle> weak = engine;
  return [weak, hash = std::move(hash)](SharedCancelFlag flag, std::function<void()> done) {
    auto held = weak.lock();
    // `done` runs on each path: at once when the handle is gone or the engine is stopping,
    // otherwise after the engine call returns.
    if (!held) return done();
    auto guard = enter_engine_call(held);
    if (!guard) return done();
    // `held` itself is not captured; the reference inside `guard` keeps `raw` valid. Capturing
    // `flag` keeps the byte the engine watches alive for the length of the call.
    boost::asio::post(held->waits(), [raw = held->engine(), guard = std::move(guard).value(), hash, flag,
                                      done = std::move(done)]() mutable {
      char* json = nullptr;
      char* error_text = nullptr;
      cv_engine_get(raw, hash.c_str(), kEngineMetadataWaitCapMs, cancel_byte(flag), &json, &error_text);
      // Its askers read the status themselves.
      cv_string_free(json);
      cv_string_free(error_text);
      // `raw` must not be used after this, as the last reference may go here. Released before
      // `done`, so whatever that starts finds this wait no longer in flight.
      guard.release();
      done();
    });
  };
}

}  // namespace

EngineResult<EngineTorrentStatus> get_engine_torrent(SharedEngine engine, std::string hash,
                                                     std::int64_t wait_ms, SharedCancelFlag cancel,
                                                     WaitAsker asker) {
  auto c_hash = ffi_cstring(hash, "hash");
  if (!c_hash) co_return err(std::move(c_hash).error());
  // Kept as a constant and copied into each read, because the loop below may need it many times.
  const std::string h = std::move(c_hash).value();
  // A torrent whose metadata is known never waits for a place.
  auto now = co_await read_status(engine, h);
  // Three cases end here: the caller did not want to wait, the read failed, or the files are
  // already known.
  if (wait_ms <= 0 || settled_status(now)) co_return now;
  // The clock starts after the first read, so time spent queueing for that read's permit is not
  // charged to the wait. A request for 120000 ms is cut to 90000.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(wait_ms, kEngineMetadataWaitCapMs));
  const async::CancelToken token = cancel_token(cancel);
  {
    // The ticket lives in this inner block so that it is given up before the final read, which may
    // itself have to queue for a permit.
    auto ticket = engine->metadata_waits()->join(h, std::move(asker), engine_runner(engine, h));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a whole millisecond left ends the wait.
      if (left.count() <= 0 || token.cancelled()) break;
      // Sleeps for the shorter of the time left and one look interval. With 2500 ms left and
      // nothing settling, the turns are about 1000, 1000 and 500 ms.
      if (co_await ticket.settled_within(std::min(left, kMetadataLookEvery), token)) break;
      // While the torrent's own engine wait runs, the ticket reports its end, so a status read
      // here would only spend a permit.
      if (ticket.running()) continue;
      // Queued: the metadata may have come all the same.
      now = co_await read_status(engine, h);
      // A failed read also ends the wait, and its error is the answer.
      if (settled_status(now)) co_return now;
    }
  }
  // Reached when the wait settled, ran out or was cancelled. In each case the answer is the status
  // as it is now, so running out of time is not an error: the caller may get a status whose file
  // list is still empty.
  co_return co_await read_status(std::move(engine), h);
}

EngineResult<std::vector<EngineTorrentStatus>> list_engine_torrents(SharedEngine engine) {
  auto call = [](EngineHolder* raw, char** json, char** error_text) {
    return cv_engine_list(raw, json, error_text);
  };
  auto parse = [](const std::optional<std::string>& text) { return parse_engine_list(text); };
  co_return co_await json_call(std::move(engine), std::move(call), std::move(parse));
}

EngineResult<EngineTorrentStatus> add_engine_link(SharedEngine engine, std::string link,
                                                  std::string title) {
  // Strings are checked before a permit is asked for, so a bad one costs no place in the pool.
  // When both are bad, the error is the link's.
  auto c_link = ffi_cstring(link, "link");
  if (!c_link) co_return err(std::move(c_link).error());
  auto c_title = ffi_cstring(title, "title");
  if (!c_title) co_return err(std::move(c_title).error());
  // The closure owns both strings, because it runs later on another thread and the engine gets
  // bare pointers into them.
  auto call = [l = std::move(c_link).value(), t = std::move(c_title).value()](
                  EngineHolder* raw, char** json, char** error_text) {
    return cv_engine_add(raw, l.c_str(), t.c_str(), json, error_text);
  };
  co_return co_await json_call(std::move(engine), std::move(call), parse_torrent);
}

EngineResult<EngineTorrentStatus> add_engine_torrent_file(SharedEngine engine,
                                                          std::vector<std::uint8_t> torrent,
                                                          std::string title) {
  auto c_title = ffi_cstring(title, "title");
  if (!c_title) co_return err(std::move(c_title).error());
  // The torrent is binary and may contain zero bytes, so it skips ffi_cstring and travels with its
  // length; only the title is passed as a C string.
  auto call = [bytes = std::move(torrent), t = std::move(c_title).value()](
                  EngineHolder* raw, char** json, char** error_text) {
    return cv_engine_upload_torrent(raw, bytes.data(), bytes.size(), t.c_str(), json, error_text);
  };
  co_return co_await json_call(std::move(engine), std::move(call), parse_torrent);
}

EngineResult<Unit> remove_engine_torrent(SharedEngine engine, std::string hash) {
  auto c_hash = ffi_cstring(hash, "hash");
  if (!c_hash) co_return err(std::move(c_hash).error());
  auto call = [h = std::move(c_hash).value()](EngineHolder* raw, char** e) {
    return cv_engine_remove(raw, h.c_str(), e);
  };
  co_return co_await status_call(std::move(engine), std::move(call));
}

EngineResult<Unit> set_engine_connections(SharedEngine engine, std::string hash,
                                          std::int32_t limit) {
  auto c_hash = ffi_cstring(hash, "hash");
  if (!c_hash) co_return err(std::move(c_hash).error());
  auto call = [h = std::move(c_hash).value(), limit](EngineHolder* raw, char** e) {
    return cv_engine_set_connections(raw, h.c_str(), limit, e);
  };
  co_return co_await status_call(std::move(engine), std::move(call));
}

// The JSON is passed on as text and not parsed here.
EngineResult<Unit> update_engine_config(SharedEngine engine, std::string config_json) {
  auto c_json = ffi_cstring(config_json, "config_json");
  if (!c_json) co_return err(std::move(c_json).error());
  auto call = [j = std::move(c_json).value()](EngineHolder* raw, char** e) {
    return cv_engine_update_config(raw, j.c_str(), e);
  };
  co_return co_await status_call(std::move(engine), std::move(call));
}

EngineResult<std::vector<PeerEndpoint>> export_engine_peers(SharedEngine engine, std::string hash) {
  auto c_hash = ffi_cstring(hash, "hash");
  if (!c_hash) co_return err(std::move(c_hash).error());
  auto call = [h = std::move(c_hash).value()](EngineHolder* raw, char** json, char** error_text) {
    return cv_engine_export_peers(raw, h.c_str(), json, error_text);
  };
  // A text that cannot be read and a failed engine call reach the caller the same way, as an
  // FfiError.
  auto parse = [](const std::optional<std::string>& text) { return parse_engine_peers(text); };
  co_return co_await json_call(std::move(engine), std::move(call), std::move(parse));
}

EngineResult<std::vector<std::uint8_t>> export_engine_torrent(SharedEngine engine,
                                                              std::string hash) {
  auto c_hash = ffi_cstring(hash, "hash");
  if (!c_hash) co_return err(std::move(c_hash).error());
  auto pool = engine->call_permits();
  // Written out by hand because the answer is a pointer and a length, which json_body has no room
  // for.
  auto body = [h = std::move(c_hash).value()](
                  EngineHolder* raw) -> Result<std::vector<std::uint8_t>, FfiError> {
    std::uint8_t* buf = nullptr;
    std::uint64_t len = 0;
    char* error_text = nullptr;
    std::int32_t code = cv_engine_export_torrent(raw, h.c_str(), &buf, &len, &error_text);
    auto status = ffi_status(code, error_text);
    std::vector<std::uint8_t> bytes;
    // Copied while the engine's buffer still exists. Success with a null buffer gives an empty
    // vector, not an error.
    if (status && buf != nullptr) bytes.assign(buf, buf + len);
    // Released on every path, failures included.
    cv_buffer_free(buf);
    // Checked only now, so that the failure path has passed the release above.
    if (!status) return err(std::move(status).error());
    return bytes;
  };
  co_return co_await call_engine(std::move(engine), std::move(pool), std::move(body));
}

EngineResult<Unit> connect_engine_peers(SharedEngine engine, std::string hash,
                                        std::string peers_json) {
  auto c_hash = ffi_cstring(hash, "hash");
  if (!c_hash) co_return err(std::move(c_hash).error());
  auto c_peers = ffi_cstring(peers_json, "peers_json");
  if (!c_peers) co_return err(std::move(c_peers).error());
  // The hash and the peers text are moved into the closure together, so both outlive the wait for
  // a permit.
  auto call = [h = std::move(c_hash).value(), p = std::move(c_peers).value()](EngineHolder* raw,
                                                                              char** e) {
    return cv_engine_connect_peers(raw, h.c_str(), p.c_str(), e);
  };
  co_return co_await status_call(std::move(engine), std::move(call));
}

EngineResult<EngineHealth> get_engine_stats(SharedEngine engine) {
  auto call = [](EngineHolder* raw, char** json, char** error_text) {
    return cv_engine_get_stats(raw, json, error_text);
  };
  auto parse = [](const std::optional<std::string>& text) { return parse_engine_health(text); };
  co_return co_await json_call(std::move(engine), std::move(call), std::move(parse));
}

// The HTTP status is derived from the whole error, while the message goes into the ApiError
// unchanged.
ApiError api_error_from_ffi(const FfiError& error) {
  return api_error(ffi_http_status(error), error.message);
}

}  // namespace corvanta
