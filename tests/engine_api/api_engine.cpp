/*
 * Turns the C calls of the engine into calls that hand a test owned strings. Each wrapper passes
 * null out-pointers, keeps the status and runs the texts through take, so no engine memory reaches
 * the caller. A failed start does not throw; it is kept in start_status_ and start_error_, which a
 * test checks before it calls anything else.
 */
#include "engine_api/api_engine.hpp"

#include <filesystem>
#include <fstream>

namespace cv::engine_api::test {

std::string take(char* text) {
  std::string out = text ? text : "";
  cv_string_free(text);
  return out;
}

std::string loopback_config(const std::string& data_dir, const std::string& extra) {
  // The file lies beside the data directory, not in it: "/tmp/x/data" gives
  // "/tmp/x/data-trackers.txt". The parent must exist, since ofstream creates no directories and a
  // failed open goes unnoticed here.
  const std::string trackers = data_dir + "-trackers.txt";
  std::ofstream(trackers) << "# no trackers: loopback swarms only\n";
  nlohmann::json doc = {
      {"data", data_dir},
      {"trackers_file", trackers},
      {"peer_listen", "127.0.0.1"},
      {"peer_port", free_loopback_port()},
      {"dht", false},
      {"utp", false},
      {"utp_fallback", false},
  };
  // Top-level keys in extra win over the defaults, so {"peer_port": 7000} replaces the port picked
  // above. Malformed JSON throws.
  if (!extra.empty()) doc.update(nlohmann::json::parse(extra));
  return doc.dump();
}

Engine::Engine(const std::string& data_dir, const std::string& extra) {
  char* err = nullptr;
  start_status_ = cv_engine_start(loopback_config(data_dir, extra).c_str(), &engine_, &err);
  start_error_ = take(err);
}

Engine::~Engine() { stop(); }

void Engine::stop() {
  cv_engine_stop(engine_);
  // The destructor calls stop again; null keeps it from passing the same engine twice.
  engine_ = nullptr;
}

Answer Engine::add(const std::string& link) {
  Answer a;
  char* json = nullptr;
  char* err = nullptr;
  a.status = cv_engine_add(engine_, link.c_str(), nullptr, &json, &err);
  a.json = take(json);
  a.error = take(err);
  return a;
}

Answer Engine::upload(const std::string& bytes) {
  Answer a;
  char* json = nullptr;
  char* err = nullptr;
  a.status = cv_engine_upload_torrent(engine_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size(), "", &json, &err);
  a.json = take(json);
  a.error = take(err);
  return a;
}

Answer Engine::get_torrent(const std::string& hash, int64_t wait_ms) {
  Answer a;
  char* json = nullptr;
  char* err = nullptr;
  a.status = cv_engine_get(engine_, hash.c_str(), wait_ms, nullptr, &json, &err);
  a.json = take(json);
  a.error = take(err);
  return a;
}

Answer Engine::list() {
  Answer a;
  char* json = nullptr;
  char* err = nullptr;
  a.status = cv_engine_list(engine_, &json, &err);
  a.json = take(json);
  a.error = take(err);
  return a;
}

Answer Engine::stats() {
  Answer a;
  char* json = nullptr;
  char* err = nullptr;
  a.status = cv_engine_get_stats(engine_, &json, &err);
  a.json = take(json);
  a.error = take(err);
  return a;
}

void open_stream(Engine& engine, const std::string& link, int64_t file_index, Stream& out,
                 int64_t offset, int64_t wait_ms, const uint8_t* cancel, bool keep_tail) {
  char* path = nullptr;
  char* err = nullptr;
  out.status = cv_engine_open_stream(engine.get(), link.c_str(), file_index, offset,
                                     keep_tail ? 1 : 0, wait_ms,
                                     cancel, &out.handle, &out.size, &path, &err);
  out.path = take(path);
  out.error = take(err);
}

std::string read_range(StreamHandle* stream, int64_t offset, int64_t len) {
  std::string out(static_cast<std::size_t>(len), '\0');
  int64_t done = 0;
  // A read may give less than asked. With 262144-byte pieces, 20 bytes from 262134 take two rounds
  // of 10, as a read ends at the piece boundary.
  while (done < len) {
    uint64_t n = 0;
    char* err = nullptr;
    const int32_t status =
        cv_engine_read_stream(stream, offset + done, reinterpret_cast<uint8_t*>(out.data() + done),
                              static_cast<uint64_t>(len - done), nullptr, &n, &err);
    take(err);
    // Zero bytes with status 0 means the end of the file; without this test the loop would spin. A
    // range running past the end thus gives an empty string, not a short one.
    if (status != 0 || n == 0) return {};
    done += static_cast<int64_t>(n);
  }
  return out;
}

}  // namespace cv::engine_api::test
