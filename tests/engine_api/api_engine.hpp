#pragma once
// Small helpers over cv_engine.h for the interface tests: an engine started
// on loopback in its own data directory, and calls that hand back owned texts.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cv_engine.h"
#include "engine_api/api_seeder.hpp"

namespace cv::engine_api::test {

// Takes ownership of an engine text (null stays empty) and frees it.
std::string take(char* text);

struct Answer {
  int32_t status = -1;
  std::string json;
  std::string error;
  nlohmann::json doc() const { return nlohmann::json::parse(json); }
};

// A loopback engine config: its data directory, a peer port on 127.0.0.1,
// no DHT and a trackers file without URLs.
std::string loopback_config(const std::string& data_dir, const std::string& extra = "");

class Engine {
 public:
  explicit Engine(const std::string& data_dir, const std::string& extra = "");
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  EngineHolder* get() const { return engine_; }
  int32_t start_status() const { return start_status_; }
  const std::string& start_error() const { return start_error_; }
  // Stops now (the destructor then does nothing).
  void stop();

  Answer add(const std::string& link);
  Answer upload(const std::string& bytes);
  Answer get_torrent(const std::string& hash, int64_t wait_ms);
  Answer list();
  Answer stats();

 private:
  EngineHolder* engine_ = nullptr;
  int32_t start_status_ = -1;
  std::string start_error_;
};

// An open stream, closed at the end.
struct Stream {
  ~Stream() { cv_engine_close_stream(handle); }
  StreamHandle* handle = nullptr;
  int64_t size = -1;
  std::string path;
  int32_t status = -1;
  std::string error;
};
void open_stream(Engine& engine, const std::string& link, int64_t file_index, Stream& out,
                 int64_t offset = 0, int64_t wait_ms = 30000, const uint8_t* cancel = nullptr,
                 bool keep_tail = false);

// Reads [offset, offset + len) through repeated reads; empty on failure.
std::string read_range(StreamHandle* stream, int64_t offset, int64_t len);

}  // namespace cv::engine_api::test
