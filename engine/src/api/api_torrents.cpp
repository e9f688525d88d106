// Adding, finding, listing, removing and exporting torrents.
#include <algorithm>

#include <libtorrent/torrent_info.hpp>
#include <nlohmann/json.hpp>

#include "api/api_common.hpp"
#include "api/peers.hpp"
#include "documents/render.hpp"
#include "documents/status_json.hpp"
#include "links/torrent_file.hpp"
#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"
#include "storage/storage_key.hpp"
#include "util/text.hpp"

using namespace cv::engine;
using namespace cv::engine::api;

namespace {

// Inclusive upper bound for an uploaded file: 16777216 bytes pass, one more is refused.
constexpr std::uint64_t kUploadMax = 16777216;

// Common ending of cv_engine_add and cv_engine_upload_torrent: turns the registry's outcome into a
// status, or renders the entry in its added form.
std::int32_t answer_added(EngineRuntime& runtime, Outcome<EntryPtr>& added, char** out_json,
                          char** out_err) {
  if (!added.ok() || !added.value)
    return fail(out_err, added.code == kCodeBadInput ? kInvalid : kInternal,
                added.error.empty() ? "torrent not added" : added.error);
  Registry& registry = runtime.registry();
  registry.touch(added.value);
  // The entry's fields are read under the registry lock, since other threads may change them. The
  // lock covers the rendering to text, but not the copy for the caller.
  auto text = registry.with_lock([&] { return render_document(entry_json(*added.value, true)); });
  if (!text.ok()) return fail(out_err, kInternal, text.error);
  *out_json = copy_text(text.value);
  return kOk;
}

// Call with the registry lock held, as copy_handle does. The entry's own flag counts even before
// metadata has arrived, when the second test has nothing to look at.
bool private_of(const Entry& e) { return e.is_private || (e.metadata && e.metadata->priv()); }

// What the peer and connection functions need of an entry, copied out so that libtorrent is called
// without holding the registry lock. The handle does not keep the torrent alive and may turn
// invalid after the copy.
struct HandleCopy {
  lt::torrent_handle handle;
  bool is_private = false;
};

HandleCopy copy_handle(Registry& registry, const EntryPtr& entry) {
  return registry.with_lock([&] { return HandleCopy{entry->handle, private_of(*entry)}; });
}

}  // namespace

extern "C" {

int32_t cv_engine_add(EngineHolder* engine, const char* link, const char* title, char** out_json,
                      char** out_err) noexcept {
  clear_out(out_json);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || link == nullptr || out_json == nullptr)
      return fail(out_err, kInvalid, kInvalidArguments);
    // A null title becomes an empty one here. An unusable link is not caught in this function: it
    // returns as a failed outcome, which answer_added maps to 1.
    auto added = runtime->registry().add_link(link, title ? title : "");
    return answer_added(*runtime, added, out_json, out_err);
  });
}

int32_t cv_engine_upload_torrent(EngineHolder* engine, const uint8_t* data, uint64_t len,
                                 const char* title, char** out_json, char** out_err) noexcept {
  clear_out(out_json);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    // The length is checked before the copy below, so an oversized len never leads to an
    // allocation.
    if (runtime == nullptr || data == nullptr || out_json == nullptr || len < 1 || len > kUploadMax)
      return fail(out_err, kInvalid, kInvalidArguments);
    // The registry gets an owned copy; the caller's buffer is not used beyond this line.
    const std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    auto added = runtime->registry().add_torrent_bytes(bytes, title ? title : "");
    return answer_added(*runtime, added, out_json, out_err);
  });
}

int32_t cv_engine_get(EngineHolder* engine, const char* hash, int64_t wait_ms,
                      const uint8_t* cancel_flag, char** out_json, char** out_err) noexcept {
  clear_out(out_json);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || hash == nullptr || out_json == nullptr)
      return fail(out_err, kInvalid, kInvalidArguments);
    Registry& registry = runtime->registry();
    EntryPtr entry = registry.find(to_lower_ascii(hash));
    if (!entry) return fail(out_err, kNotHeld, kNotHeldText);
    // Zero and negative values do not wait at all, unlike in cv_engine_open_stream, where a
    // negative wait_ms asks for the longest wait.
    if (wait_ms > 0) {
      const StopFlag stop = runtime->stop_flag();
      // The result is dropped: whether metadata came, time ran out or a flag was raised, the
      // document shows the entry as it is afterwards. The entry pointer held here keeps the entry
      // alive during the wait.
      registry.wait_metadata(entry, std::min(wait_ms, kWaitMaxMs),
                             [&] { return stop->load() || cancel_set(cancel_flag); });
    }
    registry.touch(entry);
    auto text = registry.with_lock([&] { return render_document(entry_json(*entry, false)); });
    if (!text.ok()) return fail(out_err, kInternal, text.error);
    *out_json = copy_text(text.value);
    return kOk;
  });
}

int32_t cv_engine_list(EngineHolder* engine, char** out_json, char** out_err) noexcept {
  clear_out(out_json);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || out_json == nullptr) return fail(out_err, kInvalid, kInvalidArguments);
    Registry& registry = runtime->registry();
    const auto entries = registry.list();
    // All entries are rendered under a single hold of the lock, so no entry changes while the
    // array is being built. The array keeps the order that list() returned.
    auto text = registry.with_lock([&] {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& e : entries) array.push_back(entry_json(*e, false));
      return render_document(array);
    });
    if (!text.ok()) return fail(out_err, kInternal, text.error);
    *out_json = copy_text(text.value);
    return kOk;
  });
}

int32_t cv_engine_remove(EngineHolder* engine, const char* hash, char** out_err) noexcept {
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || hash == nullptr) return fail(out_err, kInvalid, kInvalidArguments);
    // The result is not looked at, which makes removal repeatable: a second call with the same
    // hash, or a text that is no hash, also answers 0.
    runtime->registry().remove(to_lower_ascii(hash));
    return kOk;
  });
}

int32_t cv_engine_set_connections(EngineHolder* engine, const char* hash, int32_t limit,
                                  char** out_err) noexcept {
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || hash == nullptr) return fail(out_err, kInvalid, kInvalidArguments);
    Registry& registry = runtime->registry();
    EntryPtr entry = registry.find(to_lower_ascii(hash));
    if (!entry) return fail(out_err, kNotHeld, kNotHeldText);
    const HandleCopy copy = copy_handle(registry, entry);
    // Limits of 0 and -5 both become 1, and 20000 becomes 10000; the clamp also keeps negative
    // values from reaching libtorrent, where -1 stands for unlimited. With an invalid handle
    // nothing is set, yet the answer is 0.
    if (copy.handle.is_valid()) copy.handle.set_max_connections(std::clamp(limit, 1, 10000));
    return kOk;
  });
}

int32_t cv_engine_connect_peers(EngineHolder* engine, const char* hash, const char* peers_json,
                                char** out_err) noexcept {
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || hash == nullptr || peers_json == nullptr)
      return fail(out_err, kInvalid, kInvalidArguments);
    const auto doc = nlohmann::json::parse(peers_json, nullptr, false);
    // Malformed text needs no test of its own: parsing without exceptions yields a discarded
    // value, which is not an array either.
    if (!doc.is_array()) return fail(out_err, kInvalid, "peers_json must be a JSON array");
    Registry& registry = runtime->registry();
    EntryPtr entry = registry.find(to_lower_ascii(hash));
    if (!entry) return fail(out_err, kNotHeld, kNotHeldText);
    const HandleCopy copy = copy_handle(registry, entry);
    // A private torrent may take peers only from its tracker, so peers handed in from outside are
    // dropped and the call still succeeds. An invalid handle ends the same way.
    if (copy.is_private || !copy.handle.is_valid()) return kOk;
    // The handle can expire between the copy and this call. libtorrent then throws, and guarded
    // answers 5, possibly after some peers were already passed on.
    for (const auto& endpoint : endpoints_of(doc)) copy.handle.connect_peer(endpoint);
    return kOk;
  });
}

int32_t cv_engine_export_peers(EngineHolder* engine, const char* hash, char** out_json,
                               char** out_err) noexcept {
  clear_out(out_json);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || hash == nullptr || out_json == nullptr)
      return fail(out_err, kInvalid, kInvalidArguments);
    Registry& registry = runtime->registry();
    EntryPtr entry = registry.find(to_lower_ascii(hash));
    if (!entry) return fail(out_err, kNotHeld, kNotHeldText);
    const HandleCopy copy = copy_handle(registry, entry);
    // Starts as an empty array, so a private torrent or an invalid handle gives "[]" rather than
    // null.
    nlohmann::json doc = nlohmann::json::array();
    if (!copy.is_private && copy.handle.is_valid()) {
      std::vector<lt::peer_info> peers;
      // This call waits for libtorrent's own thread, which is why it runs on the copied handle and
      // outside the registry lock.
      copy.handle.get_peer_info(peers);
      const auto key = storage_key_from_hex(entry->hash);
      // Held in a local pointer so that the known peers passed by address on the next line outlive
      // the call. Without storage the document is built from the connected peers alone.
      const StoragePtr storage = key ? find_storage(*key) : nullptr;
      doc = peers_document(peers, storage ? &storage->known_peers() : nullptr);
    }
    auto text = render_document(doc);
    if (!text.ok()) return fail(out_err, kInternal, text.error);
    *out_json = copy_text(text.value);
    return kOk;
  });
}

int32_t cv_engine_export_torrent(EngineHolder* engine, const char* hash, uint8_t** out_buf,
                                 uint64_t* out_len, char** out_err) noexcept {
  clear_out(out_buf);
  clear_out(out_len);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || hash == nullptr || out_buf == nullptr || out_len == nullptr)
      return fail(out_err, kInvalid, kInvalidArguments);
    Registry& registry = runtime->registry();
    EntryPtr entry = registry.find(to_lower_ascii(hash));
    if (!entry) return fail(out_err, kNotHeld, kNotHeldText);
    struct Taken {
      std::shared_ptr<const lt::torrent_info> metadata;
      std::vector<std::string> trackers;
    };
    // Metadata and trackers are taken under one lock, so they belong to the same moment; building
    // the file, the slower part, then runs without it.
    const Taken t = registry.with_lock([&] { return Taken{entry->metadata, entry->trackers}; });
    // Metadata that is absent or unusable is not an error: the caller sees 0 with the null buffer
    // and zero length set at the top, and can ask again later.
    if (!t.metadata || !t.metadata->is_valid() || t.metadata->piece_length() < 1) return kOk;
    // A view into the metadata's own memory, valid because t holds the metadata until the function
    // ends. These are the original info bytes, and the info-hash is computed over exactly them, so
    // they must go into the file unchanged.
    const auto section = t.metadata->info_section();
    if (section.empty()) return kOk;
    const std::string bytes = export_torrent_bytes(
        std::string_view(section.data(), static_cast<std::size_t>(section.size())), t.trackers);
    if (bytes.empty()) return kOk;
    // A malloc block, because cv_buffer_free releases it with std::free. Empty output has already
    // returned, so the size is at least 1 and a null result can only mean that memory ran out.
    auto* block = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (block == nullptr) return fail(out_err, kInternal, "out of memory");
    std::memcpy(block, bytes.data(), bytes.size());
    *out_buf = block;
    *out_len = bytes.size();
    return kOk;
  });
}

}  // extern "C"
