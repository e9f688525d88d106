// File streams: opening a reader on one file, reading, closing.
#include <algorithm>
#include <cstring>
#include <functional>

#include "api/api_common.hpp"
#include "documents/file_order.hpp"
#include "links/link.hpp"
#include "storage/mem_globals.hpp"
#include "storage/storage_key.hpp"

using namespace cv::engine;
using namespace cv::engine::api;

namespace {

// Cap on one delivery. A caller asking for 4 MiB gets at most 1048576 bytes and continues at
// offset + *out_n.
constexpr std::int64_t kReadMax = 1048576;

// Negative means the longest wait, and 120000 is cut to 90000. 0 stays 0, which makes
// cv_engine_open_stream skip the wait.
std::int64_t metadata_wait(std::int64_t wait_ms) {
  if (wait_ms < 0) return kWaitMaxMs;
  return std::min(wait_ms, kWaitMaxMs);
}

// With size 1000, offset -100 gives 900 and -5000 gives 0. A non-negative offset passes through
// unchecked, even beyond the end of the file.
std::int64_t start_offset(std::int64_t offset, std::int64_t size) {
  if (offset >= 0) return offset;
  if (size <= 0) return 0;
  return std::max<std::int64_t>(size + offset, 0);
}

// Selects Reader::read, which waits for the data, or Reader::attempt, which answers at once and
// may arm a wake-up.
enum class ReadWait { block, try_once };

// Common body of the blocking and the one-try read, so that argument checks, size cap, copying and
// error statuses stay the same for both. Only try_once can answer 6, and only it uses wake.
std::int32_t read_stream(StreamHandle* stream, int64_t offset, uint8_t* buf, uint64_t len,
                         const uint8_t* cancel_flag, ReadWait mode, std::function<void()> wake,
                         uint64_t* out_n, char** out_err) noexcept {
  clear_out(out_n);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    if (stream == nullptr || !stream->reader || out_n == nullptr || offset < 0)
      return fail(out_err, kInvalid, kInvalidArguments);
    // Tested before buf, so a null buffer is fine when nothing is asked for; the stream and the
    // offset have been checked by then.
    if (len == 0) return kOk;
    if (buf == nullptr) return fail(out_err, kInvalid, kInvalidArguments);
    Reader& reader = *stream->reader;
    // End of file is a success with *out_n still 0 from clear_out. The file size is not repeated
    // in the answer, so this zero is the caller's sign of the end.
    if (offset >= reader.file_size()) return kOk;
    const StopFlag stop = stream->stop_flag;
    // Used twice: the reader gets it to learn when to give up, and it is asked again below to tell
    // a cancelled read from a timed-out one.
    const auto stop_or_cancel = [&] { return (stop && stop->load()) || cancel_set(cancel_flag); };
    // The minimum is taken unsigned, before the cast: a len above the signed 64-bit maximum would
    // otherwise turn negative.
    const std::int64_t want =
        static_cast<std::int64_t>(std::min<std::uint64_t>(len, static_cast<std::uint64_t>(kReadMax)));
    std::uint64_t copied = 0;
    // Appends each chunk after the bytes already copied and never writes past len. With len 10 and
    // 8 bytes copied, a 5-byte chunk adds only 2.
    const auto consume = [&](const char* data, std::int64_t size) {
      const std::uint64_t room = len - copied;
      const std::uint64_t n = std::min<std::uint64_t>(room, static_cast<std::uint64_t>(size));
      std::memcpy(buf + copied, data, n);
      copied += n;
      return true;
    };
    bool delivered = false;
    if (mode == ReadWait::block) {
      delivered = reader.read(offset, want, consume, stop_or_cancel);
    } else {
      const auto outcome = reader.attempt(offset, want, consume, stop_or_cancel, std::move(wake));
      // Returned before the cancel flag is looked at again: a wake-up may be armed by now, and any
      // status other than 6 would promise the caller that none is.
      if (outcome == Reader::Attempt::not_ready) return fail(out_err, kNotReady, kNotReadyText);
      delivered = outcome == Reader::Attempt::delivered;
    }
    // Zero delivered bytes must not count as success, because the caller would take them for the
    // end of the file. *out_n is set only here, so a read that fails after a partial copy reports
    // 0 even though buf has been written to.
    if (delivered && copied > 0) {
      *out_n = copied;
      return kOk;
    }
    // The order picks the status: a raised flag wins over a torrent error (5), and what is left
    // counts as a timeout (3).
    if (stop_or_cancel()) return fail(out_err, kCancelled, "stream read cancelled");
    if (!reader.torrent_error().empty())
      return fail(out_err, kInternal, "torrent error: " + reader.torrent_error());
    return fail(out_err, kTimeout, "stream read failed or timed out");
  });
}

}  // namespace

extern "C" {

int32_t cv_engine_open_stream(EngineHolder* engine, const char* link_or_hash, int64_t file_index,
                              int64_t offset, int32_t keep_tail, int64_t wait_ms,
                              const uint8_t* cancel_flag, StreamHandle** out_stream,
                              int64_t* out_size, char** out_path, char** out_err) noexcept {
  clear_out(out_stream);
  clear_out(out_size);
  clear_out(out_path);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || link_or_hash == nullptr || out_stream == nullptr)
      return fail(out_err, kInvalid, kInvalidArguments);
    const auto hash = parse_link_hash(link_or_hash);
    if (!hash.ok()) return fail(out_err, kInvalid, hash.error);
    Registry& registry = runtime->registry();
    EntryPtr entry = registry.find(hash.value);
    if (!entry) {
      auto added = registry.add_for_stream(hash.value);
      // Only kCodeBadInput is the caller's fault (1). Other failures, and a success without an
      // entry, answer 5.
      if (!added.ok() || !added.value)
        return fail(out_err, added.code == kCodeBadInput ? kInvalid : kInternal,
                    added.error.empty() ? "torrent not added" : added.error);
      entry = added.value;
    }
    registry.touch(entry);
    const StopFlag stop = runtime->stop_flag();
    const auto stop_or_cancel = [&] { return stop->load() || cancel_set(cancel_flag); };
    const std::int64_t wait = metadata_wait(wait_ms);
    // The outcome is ignored on purpose: the metadata pointer read next decides. A torrent whose
    // metadata is already there therefore opens with wait_ms 0 too.
    if (wait > 0) registry.wait_metadata(entry, wait, stop_or_cancel);

    // The shared pointer is copied under the registry lock and keeps the metadata alive for the
    // rest of the call, without the lock.
    const auto metadata = registry.with_lock([&] { return entry->metadata; });
    if (!metadata) {
      if (stop_or_cancel()) return fail(out_err, kCancelled, "metadata wait cancelled");
      return fail(out_err, kTimeout, "no metadata within wait window");
    }
    const auto order = file_order(*metadata);
    std::size_t chosen = 0;
    // Maps the 1-based index to a position in the ordered list. With three files, index 3 picks
    // position 2, while 0 and 4 answer 2. An empty list refuses every index.
    if (order.size() != 1) {
      if (file_index < 1 || static_cast<std::uint64_t>(file_index) > order.size())
        return fail(out_err, kNotHeld, "no such file in the torrent");
      chosen = static_cast<std::size_t>(file_index - 1);
    }
    const lt::file_index_t file = order.at(chosen);
    const std::int64_t size = metadata->files().file_size(file);
    const std::string path = torrent_file_path(metadata->files(), file);

    // The storage is looked up by a key made from the hex hash. A hash that yields no key and a
    // key without storage end in the same error.
    const auto key = storage_key_from_hex(entry->hash);
    StoragePtr storage = key ? find_storage(*key) : nullptr;
    if (!storage) return fail(out_err, kInternal, "torrent storage missing");
    auto reader = Reader::open(entry, storage, static_cast<int>(file), keep_tail != 0,
                               *engine->config, start_offset(offset, size));
    if (!reader) return fail(out_err, kInternal, "cannot open file reader");

    *out_stream = new StreamHandle{engine->config, stop, std::move(reader)};
    if (out_size) *out_size = size;
    if (out_path) *out_path = copy_text(path);
    return kOk;
  });
}

int32_t cv_engine_read_stream(StreamHandle* stream, int64_t offset, uint8_t* buf, uint64_t len,
                              const uint8_t* cancel_flag, uint64_t* out_n,
                              char** out_err) noexcept {
  return read_stream(stream, offset, buf, len, cancel_flag, ReadWait::block, {}, out_n, out_err);
}

int32_t cv_engine_try_read_stream(StreamHandle* stream, int64_t offset, uint8_t* buf,
                                  uint64_t len, const uint8_t* cancel_flag,
                                  cv_stream_wake_fn wake, void* wake_context, uint64_t* out_n,
                                  char** out_err) noexcept {
  std::function<void()> armed;
  // The callback and its context are captured as plain pointers, so the context must stay valid
  // until wake has run. Without a callback the function object stays empty.
  if (wake != nullptr) armed = [wake, wake_context] { wake(wake_context); };
  return read_stream(stream, offset, buf, len, cancel_flag, ReadWait::try_once, std::move(armed),
                     out_n, out_err);
}

void cv_engine_close_stream(StreamHandle* stream) noexcept {
  if (stream == nullptr) return;
  try {
    // The reader was opened with the configuration this handle shares, so it is released first,
    // while the handle still holds that configuration.
    stream->reader.reset();
    stream->stop_flag.reset();
    stream->config.reset();
  } catch (...) {
  }
  delete stream;
}

}  // extern "C"
