#pragma once
// What the end-to-end cases share in one test process: clips made with
// ffmpeg, the cv_seeder program seeding them on loopback, and one server
// started on a scratch data directory. Built on first use, ended after the
// last test.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/seed_session.hpp"
#include "support/server_process.hpp"

namespace cv::e2e {

namespace ts = cv::test_support;

inline const char* server_binary() { return CV_E2E_SERVER; }
inline const char* seeder_binary() { return CV_E2E_SEEDER; }

// One seeded torrent of a single file, or of a folder of files.
struct Seeded {
  ts::SeededTorrent torrent;
  std::filesystem::path local;  // the file, or the folder
  std::string bytes;            // the file's bytes (single-file torrents)
};

enum class Item {
  mp4,      // clip.mp4: 4 s H.264/AAC
  mkv,      // clip.mkv: the same in Matroska
  big,      // big.bin: 24 MiB of random bytes
  library,  // library.mkv: for the torrent actions (added, set, dropped, removed)
  upload,   // upload.mp4: added by its .torrent file
  show,     // show/: ep1.mp4 and ep2.mkv, for playlists
  restart,  // restart.mkv: for the restart case on a server of its own
};

class World {
 public:
  World();
  ~World();
  // Empty when everything started; otherwise what failed, with the output.
  const std::string& failure() const { return failure_; }
  const Seeded& item(Item which) const;
  ts::ServerProcess& server() { return *server_; }
  const ts::LoopbackRun& run() const { return *run_; }
  const std::filesystem::path& media_dir() const { return media_; }

 private:
  std::filesystem::path media_;
  std::unique_ptr<ts::SeederProcess> seeder_;
  std::unique_ptr<ts::LoopbackRun> run_;
  std::unique_ptr<ts::ServerProcess> server_;
  std::vector<Seeded> items_;
  std::string failure_;
};

// The shared world, started on first use.
World& world();

std::string read_file(const std::filesystem::path& path);

// A fresh temporary folder (ts::fresh_temp_dir) removed with its contents
// when the case ends.
struct ScratchDir {
  explicit ScratchDir(const std::string& kind) : path(ts::fresh_temp_dir(kind)) {}
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path path;
};

// "<base>/stream?link=<link>&index=<n>&play"
std::string stream_url(const std::string& base, const std::string& link, int index);

// POST /torrents with a JSON body, and `headers` ("Name: value").
ts::HttpResponse torrents_call(const std::string& base, const nlohmann::json& body,
                               const std::vector<std::string>& headers = {});

// The ids of a torrent's files, once the server has its file list (empty
// when it has none within the wait).
std::vector<int> listed_file_ids(const std::string& base, const std::string& hash,
                                 const std::vector<std::string>& headers = {});

// GET /health's "readers" (-1 when it cannot be read).
long health_readers(const std::string& base);

// A reply's body as JSON (discarded when it is not), and its "error" text
// or the whole body in angle brackets.
inline nlohmann::json json_of(const ts::HttpResponse& r) {
  return nlohmann::json::parse(r.body, nullptr, false);
}
inline std::string error_of(const ts::HttpResponse& r) {
  const auto doc = json_of(r);
  return doc.is_object() && doc.contains("error") && doc["error"].is_string() ? doc["error"].get<std::string>()
                                                                               : "<" + r.body + ">";
}

}  // namespace cv::e2e
