#pragma once
// A stand-in for the engine's flat interface, for the bridge tests: canned
// replies per function, a gate that holds calls inside the "engine", an
// in-memory file for streams, and counters of what went in and out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::fake_engine {

struct Reply {
  std::int32_t status = 0;
  std::optional<std::string> error;  // the error text, or a null pointer
  std::optional<std::string> json;   // default: a valid empty document
  bool null_stream = false;          // open_stream: success without a stream
};

// Functions by their short names: "start", "add", "upload", "get", "list",
// "remove", "stats", "update", "connections", "connect", "peers", "export",
// "open", "read". A get that waits for metadata is logged and held as
// "wait" and answers the reply of "get".
void reset();
void set_reply(const std::string& function, Reply reply);

// While holding, calls of the named kinds wait inside the engine until
// released, the caller's cancel flag is raised or (unless `ignore_stop`) the
// engine's stop begins; the last two answer 4.
enum class Hold { calls, opens, reads };
void hold(Hold kind, bool on, bool ignore_stop = false);

// The next `n` ordinary calls of `function` wait inside the engine until
// release_held(function) (or their cancel flag, or the engine's stop, or
// reset()); later calls of it, and other functions, pass. A release frees
// every call captured so far, also when a new hold_next follows at once.
// Counters::held tells how many calls of a function wait at this gate now.
void hold_next(const std::string& function, int n);
void release_held(const std::string& function);

// When on, an open that does not wait (wait_ms 0) finds no metadata (3 "no
// metadata within wait window") at once, also while opens are held, as the
// engine answers before it came; opens that wait get their reply.
void metadata_only_with_wait(bool on);

// The arguments of one cv_engine_open_stream call.
struct OpenArgs {
  std::string link;
  std::int64_t index = 0;
  std::int64_t start = 0;
  bool keep_tail = false;
  std::int64_t wait_ms = 0;
  bool with_cancel = false;
};

struct Counters {
  int calls_inside = 0, max_calls_inside = 0;  // every ordinary call
  // Calls waiting at a hold_next gate, by function; a function whose count
  // fell back to 0 keeps its entry.
  std::map<std::string, int> held;
  int opens_inside = 0;
  int reads_inside = 0, max_reads_inside = 0;
  int start_calls = 0, stop_calls = 0, begin_stop_calls = 0, close_calls = 0;
  long strings_out = 0, strings_freed = 0, buffers_out = 0, buffers_freed = 0;
  std::vector<std::uint64_t> read_offsets;  // in the order reads entered
  std::vector<std::string> call_log;        // function names in order
  // set_connections calls that succeeded, (hash, limit), in the order they
  // took effect.
  std::vector<std::pair<std::string, std::int32_t>> connection_limits;
  std::vector<std::string> upload_titles;              // per upload, in order
  std::vector<std::vector<std::uint8_t>> upload_bytes;  // per upload, in order
  std::vector<std::string> removed_hashes;             // per remove, in order
  std::vector<std::string> update_configs;             // per update_config, in order
  std::vector<OpenArgs> opens;              // every open, in order
  int streams_made = 0;                     // opens that answered with a stream
};
Counters counters();
// How many calls of `function` wait at its hold_next gate now.
int held(const Counters& c, const std::string& function);

// Waits (up to `limit`) until pred(counters()) holds; false when it never did.
bool wait_for(const std::function<bool(const Counters&)>& pred,
              std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The file that streams read: byte i is i % 251.
void set_file(std::int64_t size, std::optional<std::string> path);
// The .torrent bytes of export; none gives a null buffer.
void set_export(std::optional<std::vector<std::uint8_t>> bytes);

}  // namespace corvanta::fake_engine
