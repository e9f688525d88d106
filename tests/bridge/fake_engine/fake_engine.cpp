/*
 * Implements the engine's C interface in memory, so tests can choose its answers and stop calls
 * halfway. Tests set replies, holds and file data in one global State, and the C functions read
 * them. An ordinary call, an open that can find metadata or a read passes through enter(), where
 * it is logged, counted and perhaps held, then through leave(), and then answers from its canned
 * reply. State is guarded by one mutex that is not recursive, so helpers that lock it must be
 * called without it. The counters of strings and buffers handed out and freed let a test find
 * leaks.
 */
#include "fake_engine/fake_engine.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "cv_engine.h"

// Carries no state of its own. The stop flag, replies and counters are in State, so engines alive
// at the same time would share them.
struct EngineHolder {
  int id = 0;
};
struct StreamHandle {
  // Copied when the stream is opened, so a later set_file() does not change a stream that is
  // already open.
  std::int64_t size = 0;
  // Number of reads now inside this stream, used to detect overlap. It is atomic because it
  // changes outside the state's mutex.
  std::atomic<int> reading{0};
};

namespace corvanta::fake_engine {
namespace {

// All of it is guarded by mu, except metadata_only_with_wait, which is atomic and read without the
// lock.
struct State {
  std::mutex mu;
  // Shared by held calls and by tests in wait_for(), which wait for different things. Changes are
  // therefore announced with notify_all: notify_one could wake the wrong waiter.
  std::condition_variable cv;
  std::map<std::string, Reply> replies;
  // Indexed by the integer value of Hold, as is ignore_stop.
  bool hold[3] = {false, false, false};
  bool ignore_stop[3] = {false, false, false};
  bool stopping = false;
  Counters c;
  std::int64_t file_size = 4096;
  std::optional<std::string> file_path = "dir/file.mkv";
  std::optional<std::vector<std::uint8_t>> export_bytes;
  std::atomic<bool> metadata_only_with_wait{false};
  // Each hold_next opens a new round; a captured call waits until its own
  // round is released. Rounds only grow (reset too keeps the count), so a
  // later hold_next or reset can never shut a call that was let go already.
  struct Gate {
    int left = 0;                // calls still to be captured
    std::uint64_t round = 0;     // the round that captures now
    std::uint64_t released = 0;  // rounds up to this one may go on
  };
  std::map<std::string, Gate> gates;
  std::uint64_t rounds = 0;         // rounds handed out so far
  std::uint64_t released_all = 0;   // rounds up to this one freed by reset()
};

// The state is made at the first use and lives until the process ends, so it carries over from
// test to test until reset() is called.
State& st() {
  static State s;
  return s;
}

// The flag is raised by another thread without the mutex, hence the atomic load. A null flag means
// that the call cannot be cancelled.
bool raised(const std::uint8_t* flag) {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0;
}

// Allocates with malloc because cv_string_free releases with free, and copies the closing NUL as
// well. It locks the mutex itself, so a caller that already holds it would deadlock.
char* dup_text(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(p, text.c_str(), text.size() + 1);
  std::lock_guard lock(st().mu);
  ++st().c.strings_out;
  return p;
}

// Returns a copy, which the caller may change without touching the stored reply. A function with
// no reply set gets a default one, which stands for success.
Reply reply_for(const std::string& fn) {
  std::lock_guard lock(st().mu);
  auto it = st().replies.find(fn);
  return it == st().replies.end() ? Reply{} : it->second;
}

// Enters the engine as one call of kind `k`; returns 4 when a hold ended by
// cancel or stop, else 0.
std::int32_t enter(Hold k, const std::string& fn, const std::uint8_t* cancel) {
  auto& s = st();
  std::unique_lock lock(s.mu);
  // Logged before any waiting, so a test can see a call in the log while it is still held.
  s.c.call_log.push_back(fn);
  int idx = static_cast<int>(k);
  if (k == Hold::reads) {
    s.c.max_reads_inside = std::max(s.c.max_reads_inside, ++s.c.reads_inside);
  } else if (k == Hold::opens) {
    ++s.c.opens_inside;
  } else {
    s.c.max_calls_inside = std::max(s.c.max_calls_inside, ++s.c.calls_inside);
  }
  s.cv.notify_all();
  // The hold is tested before cancel and stop. Once it is off, a call leaves with 0 even if the
  // engine is stopping.
  while (s.hold[idx]) {
    if (raised(cancel)) return 4;
    if (s.stopping && !s.ignore_stop[idx]) return 4;
    // A change of the hold or a stop wakes this at once; the limit of 5 ms bounds how late a
    // raised cancel flag is noticed.
    s.cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  auto gate = s.gates.find(fn);
  // Gates catch ordinary calls only, and no more than were asked for: after hold_next("wait", 2) a
  // third wait passes straight through.
  if (k != Hold::calls || gate == s.gates.end() || gate->second.left <= 0) return 0;
  --gate->second.left;
  const std::uint64_t mine = gate->second.round;
  // Looks the gate up again each time, because reset() may clear the map during the wait and leave
  // the earlier iterator invalid. A call caught in round 1 stays free once released is 1, even if
  // a new hold_next has moved the gate to round 2.
  auto let_go = [&] {
    auto g = s.gates.find(fn);
    return s.released_all >= mine || (g != s.gates.end() && g->second.released >= mine);
  };
  ++s.c.held[fn];
  s.cv.notify_all();
  std::int32_t code = 0;
  while (!let_go()) {
    if (raised(cancel) || s.stopping) {
      code = 4;
      break;
    }
    // The cancel flag is raised without a notify: look at it now and then.
    s.cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  --s.c.held[fn];
  s.cv.notify_all();
  return code;
}

void leave(Hold k) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  if (k == Hold::reads)
    --s.c.reads_inside;
  else if (k == Hold::opens)
    --s.c.opens_inside;
  else
    --s.c.calls_inside;
  s.cv.notify_all();
}

// The common shape of an ordinary call: hold, then the canned reply.
std::int32_t ordinary(const std::string& fn, const std::uint8_t* cancel, char** out_json,
                      const char* default_json, char** out_err, const std::string& reply_fn = {}) {
  if (out_json) *out_json = nullptr;
  if (out_err) *out_err = nullptr;
  std::int32_t held = enter(Hold::calls, fn, cancel);
  leave(Hold::calls);
  // Fetched after the hold, so a test can still change the answer while the call is held.
  Reply r = reply_for(reply_fn.empty() ? fn : reply_fn);
  // A hold ended by cancel or stop overrides the canned reply, even one that stands for success.
  if (held != 0) {
    r.status = held;
    r.error = "cancelled";
  }
  if (r.status != 0) {
    // A failure without a text leaves *out_err null, so a test can check how the bridge words an
    // error that has no message.
    if (out_err && r.error) *out_err = dup_text(*r.error);
    return r.status;
  }
  if (out_json) *out_json = dup_text(r.json.value_or(default_json));
  return 0;
}

}  // namespace

// Also frees calls that are still held, by clearing the holds and by releasing the rounds handed
// out so far.
void reset() {
  auto& s = st();
  std::lock_guard lock(s.mu);
  s.replies.clear();
  for (int i = 0; i < 3; ++i) s.hold[i] = s.ignore_stop[i] = false;
  s.stopping = false;
  // Starts the balance of strings and buffers from zero. A release that arrived after this from an
  // earlier test would upset it, so that test's threads have to be finished first.
  s.c = Counters{};
  s.file_size = 4096;
  s.file_path = "dir/file.mkv";
  s.export_bytes.reset();
  s.gates.clear();
  s.metadata_only_with_wait.store(false);
  s.released_all = s.rounds;  // nothing stays caught across tests
  s.cv.notify_all();
}

void metadata_only_with_wait(bool on) { st().metadata_only_with_wait.store(on); }

// Catches the next n ordinary calls logged under this name. The count replaces what was left of an
// earlier one, and calls caught before stay caught until release_held(), which then frees both
// rounds.
void hold_next(const std::string& function, int n) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  auto& gate = s.gates[function];
  gate.left = n;
  gate.round = ++s.rounds;
  s.cv.notify_all();
}

void release_held(const std::string& function) {
  auto& s = st();
  std::lock_guard lock(s.mu);
  auto gate = s.gates.find(function);
  if (gate == s.gates.end()) return;
  gate->second.left = 0;  // a call still to come is not caught after this
  gate->second.released = gate->second.round;
  s.cv.notify_all();
}

void set_reply(const std::string& function, Reply reply) {
  std::lock_guard lock(st().mu);
  st().replies[function] = std::move(reply);
}

// ignore_stop is written on each call along with the hold, so it does not carry over from an
// earlier hold of the same kind.
void hold(Hold kind, bool on, bool ignore_stop) {
  std::lock_guard lock(st().mu);
  st().hold[static_cast<int>(kind)] = on;
  st().ignore_stop[static_cast<int>(kind)] = ignore_stop;
  st().cv.notify_all();
}

// A copy taken under the lock, so its fields belong to the same moment and do not change
// afterwards.
Counters counters() {
  std::lock_guard lock(st().mu);
  return st().c;
}

int held(const Counters& c, const std::string& function) {
  auto it = c.held.find(function);
  return it == c.held.end() ? 0 : it->second;
}

// The predicate runs with the mutex held, so it must look at the counters it is given; calling
// counters() inside would lock again and hang. Returns false if the limit passes first. Some
// counts, such as freed strings, change without a notify and may be noticed only at the limit.
bool wait_for(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds limit) {
  auto& s = st();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, limit, [&] { return pred(s.c); });
}

void set_file(std::int64_t size, std::optional<std::string> path) {
  std::lock_guard lock(st().mu);
  st().file_size = size;
  st().file_path = std::move(path);
}

// Without a value an export hands out no buffer. An empty vector still gives a buffer of length 0
// that has to be released.
void set_export(std::optional<std::vector<std::uint8_t>> bytes) {
  std::lock_guard lock(st().mu);
  st().export_bytes = std::move(bytes);
}

}  // namespace corvanta::fake_engine

using namespace corvanta::fake_engine;

extern "C" {

// Does not go through enter(), so a start is counted in start_calls but is neither logged nor
// held.
int32_t cv_engine_start(const char*, EngineHolder** out_engine, char** out_err) noexcept {
  if (out_engine) *out_engine = nullptr;
  if (out_err) *out_err = nullptr;
  {
    std::lock_guard lock(st().mu);
    ++st().c.start_calls;
  }
  Reply r = reply_for("start");
  if (r.status != 0) {
    if (out_err && r.error) *out_err = dup_text(*r.error);
    return r.status;
  }
  // null_stream serves here for the engine: the call succeeds but leaves the pointer null.
  if (!r.null_stream) *out_engine = new EngineHolder{};
  return 0;
}

// Ends the waits of held calls, except where ignore_stop is set, but keeps the handle valid.
// Releasing it is left to cv_engine_stop.
void cv_engine_begin_stop(EngineHolder* engine) noexcept {
  if (!engine) return;
  std::lock_guard lock(st().mu);
  ++st().c.begin_stop_calls;
  st().stopping = true;
  st().cv.notify_all();
}

void cv_engine_stop(EngineHolder* engine) noexcept {
  if (!engine) return;
  {
    std::lock_guard lock(st().mu);
    ++st().c.stop_calls;
    st().stopping = true;
    st().cv.notify_all();
  }
  delete engine;
}

int32_t cv_engine_add(EngineHolder*, const char*, const char*, char** out_json,
                      char** out_err) noexcept {
  return ordinary("add", nullptr, out_json, "{}", out_err);
}

int32_t cv_engine_upload_torrent(EngineHolder*, const uint8_t* bytes, uint64_t len,
                                 const char* title, char** out_json, char** out_err) noexcept {
  {
    std::lock_guard lock(st().mu);
    st().c.upload_titles.push_back(title ? title : "");
    // Copied because the buffer belongs to the caller. With null bytes the length is ignored and
    // an empty entry is recorded.
    st().c.upload_bytes.emplace_back(bytes, bytes + (bytes ? len : 0));
  }
  return ordinary("upload", nullptr, out_json, "{}", out_err);
}

// wait_ms decides the name and nothing else. No window runs out here: a wait answers at once
// unless it is held, and then it ends by release, cancel or stop.
int32_t cv_engine_get(EngineHolder*, const char*, int64_t wait_ms, const uint8_t* cancel_flag,
                      char** out_json, char** out_err) noexcept {
  // A get that waits for metadata is logged and held as "wait".
  return ordinary(wait_ms > 0 ? "wait" : "get", cancel_flag, out_json, "{}", out_err, "get");
}

int32_t cv_engine_list(EngineHolder*, char** out_json, char** out_err) noexcept {
  return ordinary("list", nullptr, out_json, "[]", out_err);
}

int32_t cv_engine_remove(EngineHolder*, const char* hash, char** out_err) noexcept {
  {
    std::lock_guard lock(st().mu);
    // Recorded before the hold, so a test can see the hash while the call is still inside.
    st().c.removed_hashes.push_back(hash ? hash : "");
  }
  return ordinary("remove", nullptr, nullptr, "", out_err);
}

int32_t cv_engine_get_stats(EngineHolder*, char** out_json, char** out_err) noexcept {
  return ordinary("stats", nullptr, out_json, "{}", out_err);
}

int32_t cv_engine_update_config(EngineHolder*, const char* config_json, char** out_err) noexcept {
  {
    std::lock_guard lock(st().mu);
    st().c.update_configs.push_back(config_json ? config_json : "");
  }
  return ordinary("update", nullptr, nullptr, "", out_err);
}

int32_t cv_engine_set_connections(EngineHolder*, const char* hash, int32_t limit,
                                  char** out_err) noexcept {
  std::int32_t code = ordinary("connections", nullptr, nullptr, "", out_err);
  // Unlike the other records, a limit is noted only after the call has succeeded, so a failed or
  // cancelled one leaves no trace. The notify lets wait_for() see it.
  if (code == 0) {
    std::lock_guard lock(st().mu);
    st().c.connection_limits.emplace_back(hash ? hash : "", limit);
    st().cv.notify_all();
  }
  return code;
}

int32_t cv_engine_connect_peers(EngineHolder*, const char*, const char*, char** out_err) noexcept {
  return ordinary("connect", nullptr, nullptr, "", out_err);
}

int32_t cv_engine_export_peers(EngineHolder*, const char*, char** out_json,
                               char** out_err) noexcept {
  return ordinary("peers", nullptr, out_json, "[]", out_err);
}

int32_t cv_engine_export_torrent(EngineHolder*, const char*, uint8_t** out_buf, uint64_t* out_len,
                                 char** out_err) noexcept {
  *out_buf = nullptr;
  *out_len = 0;
  // Has to finish before the lock below is taken, since ordinary() locks the same mutex.
  std::int32_t code = ordinary("export", nullptr, nullptr, "", out_err);
  std::lock_guard lock(st().mu);
  if (st().export_bytes) {
    // Also on failure, so the bridge has to release it either way.
    auto& bytes = *st().export_bytes;
    *out_buf = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
    // The allocation is one byte larger than the data, so an empty export still asks malloc for a
    // byte and gets a buffer that must be released.
    std::memcpy(*out_buf, bytes.data(), bytes.size());
    *out_len = bytes.size();
    ++st().c.buffers_out;
  }
  return code;
}

int32_t cv_engine_open_stream(EngineHolder*, const char* link, int64_t index, int64_t start,
                              int32_t keep_tail, int64_t wait_ms, const uint8_t* cancel_flag,
                              StreamHandle** out_stream, int64_t* out_size, char** out_path,
                              char** out_err) noexcept {
  *out_stream = nullptr;
  if (out_size) *out_size = 0;
  if (out_path) *out_path = nullptr;
  if (out_err) *out_err = nullptr;
  {
    std::lock_guard lock(st().mu);
    // Recorded ahead of the hold and of the check for metadata, so opens that are refused at once
    // appear here too, with the wait they asked for.
    st().c.opens.push_back(
        OpenArgs{link ? link : "", index, start, keep_tail != 0, wait_ms, cancel_flag != nullptr});
  }
  // Without metadata an open that does not wait answers at once, held or not.
  const bool finds_none = wait_ms == 0 && st().metadata_only_with_wait.load();
  std::int32_t held = 0;
  // An open that finds no metadata skips enter(), so it is missing from the call log and from the
  // count of opens inside.
  if (!finds_none) {
    held = enter(Hold::opens, "open", cancel_flag);
    leave(Hold::opens);
  }
  Reply r = reply_for("open");
  if (held != 0) {
    r.status = 4;
    r.error = "metadata wait cancelled";
  } else if (finds_none) {
    r.status = 3;
    r.error = "no metadata within wait window";
  }
  std::optional<std::string> path;
  std::int64_t size;
  {
    // Copied out under the lock, which must be free again before dup_text() takes it.
    std::lock_guard lock(st().mu);
    path = st().file_path;
    size = st().file_size;
  }
  if (r.status != 0) {
    if (out_err && r.error) *out_err = dup_text(*r.error);
    // A path set on failure must be released too.
    if (out_path && path) *out_path = dup_text(*path);
    return r.status;
  }
  if (out_path && path) *out_path = dup_text(*path);
  if (out_size) *out_size = size;
  if (!r.null_stream) {
    *out_stream = new StreamHandle{};
    (*out_stream)->size = size;
    std::lock_guard lock(st().mu);
    ++st().c.streams_made;
  }
  return 0;
}

int32_t cv_engine_read_stream(StreamHandle* stream, int64_t offset, uint8_t* buf, uint64_t len,
                              const uint8_t* cancel_flag, uint64_t* out_n,
                              char** out_err) noexcept {
  if (out_n) *out_n = 0;
  if (out_err) *out_err = nullptr;
  // Refused before anything is recorded, so a bad read does not show up in read_offsets.
  if (!stream || !out_n || offset < 0 || (len > 0 && !buf)) {
    if (out_err) *out_err = dup_text("invalid arguments");
    return 1;
  }
  {
    std::lock_guard lock(st().mu);
    st().c.read_offsets.push_back(static_cast<std::uint64_t>(offset));
  }
  // fetch_add returns the value before the addition: 0 for a read that is alone, 1 for one that
  // enters while another is inside.
  int overlapping = stream->reading.fetch_add(1);
  std::int32_t held = enter(Hold::reads, "read", cancel_flag);
  leave(Hold::reads);
  stream->reading.fetch_sub(1);
  // The later read gets the error, after passing the hold like any other. The read it overlapped
  // answers as usual.
  if (overlapping != 0) {
    if (out_err) *out_err = dup_text("overlapping reads");
    return 5;
  }
  Reply r = reply_for("read");
  if (held != 0) {
    r.status = 4;
    r.error = "stream read cancelled";
  }
  if (r.status != 0) {
    if (out_err && r.error) *out_err = dup_text(*r.error);
    return r.status;
  }
  // At or past the end a read succeeds with *out_n still 0. This also keeps the subtraction below
  // from going negative.
  if (len == 0 || offset >= stream->size) return 0;
  // The smallest of the length asked for, 1 MiB and the bytes left. In a file of 4096 bytes, a
  // read of 10 at offset 4090 gives 6.
  std::uint64_t n =
      std::min<std::uint64_t>({len, 1u << 20, static_cast<std::uint64_t>(stream->size - offset)});
  for (std::uint64_t i = 0; i < n; ++i) {
    // The value depends on the file offset and not on the place in buf, so a read from the wrong
    // offset shows in the data. 251 does not divide 1 MiB, so neighbouring blocks of that size
    // start with different bytes: 0 at offset 0 and 149 at 1 MiB.
    buf[i] = static_cast<uint8_t>((static_cast<std::uint64_t>(offset) + i) % 251);
  }
  *out_n = n;
  return 0;
}

// The stand-in's data is always there: a try reads as a read does (and waits
// at the reads' hold like one), so it never arms a wake-up.
int32_t cv_engine_try_read_stream(StreamHandle* stream, int64_t offset, uint8_t* buf, uint64_t len,
                                  const uint8_t* cancel_flag, cv_stream_wake_fn, void*,
                                  uint64_t* out_n, char** out_err) noexcept {
  return cv_engine_read_stream(stream, offset, buf, len, cancel_flag, out_n, out_err);
}

// Frees the handle, so no read may still be inside the stream or begin on it afterwards.
void cv_engine_close_stream(StreamHandle* stream) noexcept {
  if (!stream) return;
  {
    std::lock_guard lock(st().mu);
    ++st().c.close_calls;
    st().cv.notify_all();
  }
  delete stream;
}

void cv_string_free(char* text) noexcept {
  // Nothing was handed out for a null pointer, so counting it would break the balance with
  // strings_out.
  if (!text) return;
  std::free(text);
  std::lock_guard lock(st().mu);
  ++st().c.strings_freed;
}

// Pairs with the malloc in cv_engine_export_torrent, and leaves null pointers uncounted so that
// the total can match buffers_out.
void cv_buffer_free(uint8_t* buf) noexcept {
  if (!buf) return;
  std::free(buf);
  std::lock_guard lock(st().mu);
  ++st().c.buffers_freed;
}

}  // extern "C"
