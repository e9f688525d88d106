/*
 * Builds the shared fixture in stages, each relying on the one before: media files on disk, a
 * seeder process offering them, then a server on its own run directory. The first call to world()
 * runs all of it, and a stage that fails leaves its message in failure_ and skips what follows.
 * Tests therefore check failure() before they use item() or server(). The free functions at the
 * end take a base URL instead of the shared world, so they work against another server too.
 */
#include "e2e/e2e_world.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "support/media_tools.hpp"
#include "support/seed_session.hpp"

namespace cv::e2e {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is used again.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The fixed seed gives the same bytes on every run. Only whole 8-byte words are filled: a size of
// 20 would leave the last 4 bytes zero, while 24 << 20 divides evenly.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(0xc0ffee);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

std::unique_ptr<World> the_world;

// Ends the shared server and seeder after the last test, not at static
// destruction.
class WorldTeardown : public ::testing::Environment {
 public:
  void TearDown() override { the_world.reset(); }
};
// The initializer registers the environment before the tests run; GoogleTest owns and deletes the
// object.
[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new WorldTeardown);

}  // namespace

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

World::World() {
  media_ = ts::fresh_temp_dir("e2e-media");
  const auto mp4 = media_ / "clip.mp4", mkv = media_ / "clip.mkv";
  for (const auto& clip : {mp4, mkv}) {
    const auto made = ts::make_clip(clip);
    if (!made.exited_zero()) {
      failure_ = "ffmpeg could not make " + clip.string() + ":\n" + made.err;
      return;
    }
  }
  write_file(media_ / "big.bin", random_bytes(24 << 20));
  std::filesystem::copy_file(mkv, media_ / "library.mkv");
  std::filesystem::copy_file(mp4, media_ / "upload.mp4");
  std::filesystem::create_directories(media_ / "show");
  std::filesystem::copy_file(mp4, media_ / "show" / "ep1.mp4");
  std::filesystem::copy_file(mkv, media_ / "show" / "ep2.mkv");
  std::filesystem::copy_file(mkv, media_ / "restart.mkv");

  // In the order of Item.
  const std::vector<std::filesystem::path> locals{mp4,
                                                  mkv,
                                                  media_ / "big.bin",
                                                  media_ / "library.mkv",
                                                  media_ / "upload.mp4",
                                                  media_ / "show",
                                                  media_ / "restart.mkv"};
  std::vector<std::string> paths;
  for (const auto& p : locals) paths.push_back(p.string());
  seeder_ = std::make_unique<ts::SeederProcess>(
      seeder_binary(), paths, std::vector<std::string>{"--torrent-out", (media_ / "torrents").string()});
  // The count must match because the loop below pairs torrents with locals by position.
  if (!seeder_->started() || seeder_->torrents().size() != locals.size()) {
    failure_ = "the seeder did not start:\n" + seeder_->output();
    return;
  }
  for (std::size_t n = 0; n < locals.size(); ++n) {
    Seeded s{seeder_->torrents()[n], locals[n], {}};
    // The show folder is not a regular file, so its bytes stay empty.
    if (std::filesystem::is_regular_file(locals[n])) s.bytes = read_file(locals[n]);
    items_.push_back(std::move(s));
  }

  run_ = std::make_unique<ts::LoopbackRun>();
  server_ = std::make_unique<ts::ServerProcess>(server_binary(), *run_);
  if (!server_->started()) failure_ = "the server printed no banner:\n" + server_->output();
}

World::~World() {
  // The server was built with a reference to *run_, so it ends first. The media goes last, after
  // the seeder, and the error_code overload keeps a failed removal from throwing out of the
  // destructor.
  server_.reset();
  run_.reset();
  seeder_.reset();
  std::error_code ec;
  std::filesystem::remove_all(media_, ec);
}

// Throws std::out_of_range if construction stopped before items_ was filled.
const Seeded& World::item(Item which) const { return items_.at(static_cast<std::size_t>(which)); }

World& world() {
  if (!the_world) the_world = std::make_unique<World>();
  return *the_world;
}

// The link is encoded because a raw & inside it would end the parameter early.
std::string stream_url(const std::string& base, const std::string& link, int index) {
  return base + "/stream?link=" + ts::url_encode(link) + "&index=" + std::to_string(index) + "&play";
}

ts::HttpResponse torrents_call(const std::string& base, const nlohmann::json& body,
                               const std::vector<std::string>& headers) {
  ts::HttpRequest request;
  request.url = base + "/torrents";
  request.method = "POST";
  request.body = body.dump();
  request.content_type = "application/json";
  request.headers = headers;
  return ts::http_request(request);
}

std::vector<int> listed_file_ids(const std::string& base, const std::string& hash,
                                 const std::vector<std::string>& headers) {
  std::vector<int> ids;
  ts::wait_until([&] {
    const auto doc = json_of(torrents_call(base, {{"action", "get"}, {"hash", hash}}, headers));
    if (!doc.is_object() || !doc.contains("file_stats") || doc["file_stats"].empty()) return false;
    // Reached only on the pass that ends the wait, so retries cannot add an id twice.
    for (const auto& f : doc["file_stats"]) ids.push_back(f.value("id", 0));
    return true;
  });
  return ids;
}

long health_readers(const std::string& base) {
  const auto r = ts::http_get(base + "/health");
  // With exceptions off, a body that is not JSON yields a discarded value, which becomes -1 below.
  const auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("readers") || !doc["readers"].is_number_integer()) return -1;
  return doc["readers"].get<long>();
}

}  // namespace cv::e2e
