// The data directory rule: portable marker, per-user folder, fallbacks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "config/server_config.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// Checks where the server keeps its data, with the environment and system folders replaced by
// fakes and only the executable's directory real. Each test gets a fresh directory, because the
// portable marker is looked up on disk. A test builds its sources, may create the marker, and then
// asks for the directory alone or loads the whole configuration.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    exe_dir_ = fs::temp_directory_path() / ("cv-datadir-" + std::to_string(rd()));
    fs::create_directories(exe_dir_);
  }
  void TearDown() override { fs::remove_all(exe_dir_); }

  // By default the executable and the per-user folder are both known; passing false or an empty
  // optional takes one away to reach the fallbacks.
  ConfigSources sources(std::map<std::string, std::string> env, bool exe_known = true,
                        std::optional<fs::path> per_user = fs::path("/users/u/AppData/Local")) {
    ConfigSources s;
    // The lambda owns the map, so the sources stay usable after this function returns.
    s.env = [env = std::move(env)](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.physical_memory_bytes = [] { return std::optional<std::uint64_t>(); };
    fs::path exe = exe_dir_;
    s.executable_dir = [exe, exe_known]() -> std::optional<fs::path> {
      if (!exe_known) return std::nullopt;
      return exe;
    };
    s.per_user_data_folder = [per_user] { return per_user; };
    s.current_dir = [] { return std::optional<fs::path>("/work/cwd"); };
    return s;
  }

  fs::path exe_dir_;
};

TEST_F(DataDirTest, PerUserFolderUnlessPortable) {
  EXPECT_EQ(default_data_dir(sources({})), fs::path("/users/u/AppData/Local/Corvanta"));
  EXPECT_EQ(default_data_dir(sources({{"CORVANTA_PORTABLE", "1"}})), exe_dir_ / "data");
  // Compared untrimmed: neither a blank plus 1 nor other words make it portable.
  EXPECT_EQ(default_data_dir(sources({{"CORVANTA_PORTABLE", " 1"}})),
            fs::path("/users/u/AppData/Local/Corvanta"));
  EXPECT_EQ(default_data_dir(sources({{"CORVANTA_PORTABLE", "true"}})),
            fs::path("/users/u/AppData/Local/Corvanta"));
}

TEST_F(DataDirTest, PortableMarkerMustBeARegularFile) {
  fs::create_directory(exe_dir_ / ".portable");
  EXPECT_EQ(default_data_dir(sources({})), fs::path("/users/u/AppData/Local/Corvanta"));
  // The directory has to go first, or the file of the same name could not be created.
  fs::remove(exe_dir_ / ".portable");
  // The temporary stream closes at the end of the statement, so the marker is on disk before the
  // next check.
  std::ofstream(exe_dir_ / ".portable").put('\n');
  EXPECT_EQ(default_data_dir(sources({})), exe_dir_ / "data");
}

TEST_F(DataDirTest, FallsBackToExecutableThenCurrentDirectory) {
  EXPECT_EQ(default_data_dir(sources({}, true, std::nullopt)), exe_dir_ / "data");
  // An empty path counts as no per-user folder; otherwise the result would be a relative path.
  EXPECT_EQ(default_data_dir(sources({}, true, fs::path())), exe_dir_ / "data");
  EXPECT_EQ(default_data_dir(sources({}, false, std::nullopt)), fs::path("/work/cwd/data"));
  // Portable mode needs the executable's directory; when that is unknown, the current directory
  // serves here too.
  EXPECT_EQ(default_data_dir(sources({{"CORVANTA_PORTABLE", "1"}}, false, std::nullopt)),
            fs::path("/work/cwd/data"));
}

TEST_F(DataDirTest, EnvironmentReplacesTheRule) {
  // With the marker in place, the first load shows that the variable wins over portable mode, and
  // the second that the marker applies once the variable is gone.
  std::ofstream(exe_dir_ / ".portable").put('\n');
  auto r = load_server_config(sources({{"CORVANTA_DATA_DIR", "/var/lib/cv"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data_dir, fs::path("/var/lib/cv"));
  r = load_server_config(sources({}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data_dir, exe_dir_ / "data");
  // The database path follows the chosen data directory.
  EXPECT_EQ(r->db_path, exe_dir_ / "data" / "corvanta.sqlite");
}

}  // namespace
}  // namespace corvanta
