#ifndef CV_ENGINE_H
#define CV_ENGINE_H
/*
 * The torrent engine's flat interface: the only thing of the engine that the
 * service includes. Plain C: integers, pointers, NUL-terminated UTF-8 texts
 * and byte buffers. No exception ever leaves one of these functions.
 *
 * Status (int32_t result of every function that has one):
 *   0 success
 *   1 invalid input (a missing pointer, a bad length or offset, a malformed
 *     link, JSON text or configuration value)
 *   2 the torrent is not held, or it has no such file
 *   3 a wait ran out of time
 *   4 a wait was given up: the caller's cancel flag or the engine's stop flag
 *   5 internal failure (exception, allocation, runtime or libtorrent failure)
 *   6 the data is not here yet (cv_engine_try_read_stream only)
 *
 * Common rules of every function with a status:
 *   - every out-pointer that is given (non-null) is cleared to null or 0
 *     before anything else happens, so no failure leaves a stale value;
 *   - a required pointer that is null (the engine handle included) answers
 *     1 "invalid arguments";
 *   - on every status other than 0 an error text is stored in *out_err when
 *     out_err is given; a null out_err is allowed everywhere and only loses
 *     the text;
 *   - texts returned through out_json, out_err and out_path are fresh malloc
 *     copies: release each with cv_string_free. When a copy cannot be
 *     allocated its out-pointer stays null and the status is unchanged (so a
 *     successful call may leave *out_json null);
 *   - the buffer of cv_engine_export_torrent is one malloc block: release it
 *     with cv_buffer_free.
 *
 * Cancel flag: a pointer to one byte owned by the caller, or null. A non-zero
 * byte asks the call to give up its wait. The engine only reads it, between
 * waiting slices, with an atomic byte load; the caller writes it with atomic
 * byte stores and keeps it alive until the call has returned.
 *
 * `hash` arguments (get, remove, set_connections, connect_peers, export_peers,
 * export_torrent) are lower-cased (ASCII letters only) and looked up as they
 * are: only the 40-digit hex info-hash of a held torrent finds it; a magnet
 * link or other text names no held torrent ("torrent not held", status 2;
 * remove succeeds instead).
 *
 * Calling order: cv_engine_start first; the other engine functions from any
 * number of threads; cv_engine_begin_stop when shutdown begins (any time, any
 * number of times); every stream closed; cv_engine_stop last. Reads of one
 * stream never overlap, and a stream is never closed while a read on it runs.
 * Texts and buffers may be released at any time after the call returned them.
 */
#include <stdint.h>

#ifdef __cplusplus
#define CV_ENGINE_NOEXCEPT noexcept
extern "C" {
#else
#define CV_ENGINE_NOEXCEPT
#endif

/* The running engine: made by cv_engine_start, ended by cv_engine_stop. */
typedef struct EngineHolder EngineHolder;
/* One open file stream: made by cv_engine_open_stream, ended by
 * cv_engine_close_stream. */
typedef struct StreamHandle StreamHandle;

/* Reads the configuration from the engine's environment variables, applies
 * config_json (a JSON object; null or empty: nothing) on top, starts the
 * runtime and its threads. The key "restore_records" must be a JSON boolean.
 * 0 with *out_engine set (never null on 0); 1 "out_engine is null",
 * "invalid config_json", "restore_records must be boolean" or a configuration
 * text; 5 with the runtime's start text. */
int32_t cv_engine_start(const char* config_json, EngineHolder** out_engine,
                        char** out_err) CV_ENGINE_NOEXCEPT;

/* Sets the stop flag and wakes every waiter: metadata waits and stream reads
 * in progress end with status 4. Only sets flags, so it is safe while other
 * calls wait. Null is ignored; failures are logged, never raised. */
void cv_engine_begin_stop(EngineHolder* engine) CV_ENGINE_NOEXCEPT;

/* Stops the engine, joins its threads and frees the handle. Called once,
 * after every stream is closed and with no other call running on the
 * engine. Null is ignored; failures are logged ("cv_engine_stop threw: "...)
 * and then the handle is left allocated. */
void cv_engine_stop(EngineHolder* engine) CV_ENGINE_NOEXCEPT;

/* Adds a torrent by magnet link or 40-hex info-hash (or finds it held) and
 * stores its status document (added form) in *out_json. link and out_json are
 * required; a null title counts as empty. 1 for an unusable link ("the link
 * must be a magnet or a 40-character infohash"), 5 on internal failure. */
int32_t cv_engine_add(EngineHolder* engine, const char* link, const char* title,
                      char** out_json, char** out_err) CV_ENGINE_NOEXCEPT;

/* Adds a torrent from the bytes of a .torrent file (copied; len 1..16777216,
 * else 1 "invalid arguments"). data and out_json are required; a null title
 * counts as empty. Results as cv_engine_add. */
int32_t cv_engine_upload_torrent(EngineHolder* engine, const uint8_t* data, uint64_t len,
                                 const char* title, char** out_json,
                                 char** out_err) CV_ENGINE_NOEXCEPT;

/* The status document (held form) of a held torrent; 2 "torrent not held".
 * With wait_ms > 0 first waits up to min(wait_ms, 90000) ms for metadata,
 * ending early on the cancel flag or the stop flag; the wait's outcome is
 * not reported (status 0 also when it ran out). */
int32_t cv_engine_get(EngineHolder* engine, const char* hash, int64_t wait_ms,
                      const uint8_t* cancel_flag, char** out_json,
                      char** out_err) CV_ENGINE_NOEXCEPT;

/* A JSON array of the status documents of every held torrent, newest added
 * first. Does not touch the torrents. */
int32_t cv_engine_list(EngineHolder* engine, char** out_json, char** out_err) CV_ENGINE_NOEXCEPT;

/* Removes a held torrent; 0 also when it was not held. */
int32_t cv_engine_remove(EngineHolder* engine, const char* hash, char** out_err) CV_ENGINE_NOEXCEPT;

/* The engine statistics document. */
int32_t cv_engine_get_stats(EngineHolder* engine, char** out_json,
                            char** out_err) CV_ENGINE_NOEXCEPT;

/* Applies a live limits patch (a JSON object). 1 "config_json must be a JSON
 * object" or "invalid " + key for a bad value. */
int32_t cv_engine_update_config(EngineHolder* engine, const char* config_json,
                                char** out_err) CV_ENGINE_NOEXCEPT;

/* Sets the torrent's connection limit, clamped to 1..10000;
 * 2 "torrent not held". */
int32_t cv_engine_set_connections(EngineHolder* engine, const char* hash, int32_t limit,
                                  char** out_err) CV_ENGINE_NOEXCEPT;

/* Connects at most 30 peers of peers_json, a JSON array of {"ip", "port"}
 * (other elements skipped); a private torrent connects none. The text is read
 * before the lookup: 1 "peers_json must be a JSON array", then
 * 2 "torrent not held". */
int32_t cv_engine_connect_peers(EngineHolder* engine, const char* hash, const char* peers_json,
                                char** out_err) CV_ENGINE_NOEXCEPT;

/* A JSON array of at most 30 {"ip", "port"} of connected peers, best first;
 * "[]" for a private torrent. 2 "torrent not held". */
int32_t cv_engine_export_peers(EngineHolder* engine, const char* hash, char** out_json,
                               char** out_err) CV_ENGINE_NOEXCEPT;

/* The torrent's .torrent file in one malloc block (*out_buf, *out_len; release
 * with cv_buffer_free). Before metadata: 0 with a null buffer and length 0.
 * 2 "torrent not held"; 5 "out of memory". */
int32_t cv_engine_export_torrent(EngineHolder* engine, const char* hash, uint8_t** out_buf,
                                 uint64_t* out_len, char** out_err) CV_ENGINE_NOEXCEPT;

/* Opens a reader on one file. link_or_hash: magnet link or info-hash (the
 * torrent is added when not held). file_index is 1-based over the torrent's
 * files (pad files left out); a torrent with one file opens it whatever the
 * index. offset places the reader; a negative one counts back from the end
 * (not below 0). keep_tail non-zero keeps the file's tail pieces for this
 * reader. wait_ms bounds the metadata wait: negative or above 90000 waits
 * 90000 ms, 0 does not wait. out_size and out_path may be null.
 * 0 with *out_stream set; 1 "invalid arguments" or an unusable link;
 * 2 "no such file in the torrent"; 3 "no metadata within wait window";
 * 4 "metadata wait cancelled"; 5 "torrent storage missing",
 * "cannot open file reader". */
int32_t cv_engine_open_stream(EngineHolder* engine, const char* link_or_hash, int64_t file_index,
                              int64_t offset, int32_t keep_tail, int64_t wait_ms,
                              const uint8_t* cancel_flag, StreamHandle** out_stream,
                              int64_t* out_size, char** out_path,
                              char** out_err) CV_ENGINE_NOEXCEPT;

/* Reads at most len bytes at offset into buf, waiting for the data; one read
 * never crosses a piece boundary and never delivers more than 1 MiB, so
 * *out_n may be less than len. len 0 (buf may then be null) and an offset at
 * or past the end of the file answer 0 with *out_n = 0. 1 "invalid arguments"
 * (null stream or out_n, negative offset, null buf with len > 0);
 * 3 "stream read failed or timed out"; 4 "stream read cancelled" (cancel
 * flag or engine stop). On failure *out_n stays 0. */
int32_t cv_engine_read_stream(StreamHandle* stream, int64_t offset, uint8_t* buf, uint64_t len,
                              const uint8_t* cancel_flag, uint64_t* out_n,
                              char** out_err) CV_ENGINE_NOEXCEPT;

/* A one-shot wake-up: called with its context from an engine or libtorrent
 * thread, never while an engine lock is held. It must be short, must not
 * block and must not call the engine (post the work elsewhere). */
typedef void (*cv_stream_wake_fn)(void* context);

/* The read of cv_engine_read_stream without its wait, so that a read whose
 * piece nobody has holds no thread while it waits. Data that is there: as
 * cv_engine_read_stream (0, *out_n bytes). Data not yet there: the read's
 * waiting work is done once (the piece asked for, the swarm nudged at most
 * once a second) and the answer is 6 "stream data not here yet"; when wake
 * is given it is armed first: wake(wake_context) is then called exactly
 * once, as soon as the piece holding offset can be read, the torrent's
 * storage closes, the engine stops (cv_engine_begin_stop), the stream is
 * closed, or the next try on this stream arms another wake-up, whichever
 * comes first. It may be called before this function returns. On every
 * status other than 6 nothing is armed and wake is never called.
 * Tries at one piece that come at most 5 s apart count as one wait: once it
 * has lasted 120 s (cv_engine_read_stream's limit) the answer is 3 "stream
 * read failed or timed out". 4 "stream read cancelled" for the cancel flag
 * or engine stop; 1 as cv_engine_read_stream. On failure *out_n stays 0. */
int32_t cv_engine_try_read_stream(StreamHandle* stream, int64_t offset, uint8_t* buf,
                                  uint64_t len, const uint8_t* cancel_flag,
                                  cv_stream_wake_fn wake, void* wake_context, uint64_t* out_n,
                                  char** out_err) CV_ENGINE_NOEXCEPT;

/* Releases a stream's reader and frees the handle; null is ignored. */
void cv_engine_close_stream(StreamHandle* stream) CV_ENGINE_NOEXCEPT;

/* Release a text or a buffer that the engine returned; null is allowed. */
void cv_string_free(char* text) CV_ENGINE_NOEXCEPT;
void cv_buffer_free(uint8_t* buf) CV_ENGINE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CV_ENGINE_H */
