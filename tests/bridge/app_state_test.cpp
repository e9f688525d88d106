/*
 * Tests the bounded set of known torrent hashes, the lookup of external tools and the assembly of
 * AppState. hash_of supplies predictable hashes for the set and for database rows, and ToolDirs
 * lays out a scratch tree of fake tools. The last test joins the real parts: it stores rows,
 * builds the state from them, and checks that its members share one hash set and one engine. It
 * then lets go of state and engine before joining the pool and deleting the files.
 */
#include <utility>  // before Asio (g++ 12)

#include "app_state/app_state.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_state/known_hashes.hpp"
#include "app_state/media_tools.hpp"
#include "async/blocking.hpp"
#include "async_harness.hpp"
#include "db/torrent_rows.hpp"
#include "fake_engine/fake_engine.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// Pads to 40 lower-case hex digits, the form of a real info hash, so 904 ends in 388. The buffer
// has one more byte for the terminator.
std::string hash_of(int i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", i);
  return buf;
}

TEST(KnownHashes, KeepsTheNewest4096AndReinsertionRefreshes) {
  KnownHashes set;
  for (int i = 0; i < 5000; ++i) set.insert(hash_of(i));
  EXPECT_EQ(set.size(), kKnownHashesMax);
  // Of 5000 inserts the first 904, numbered 0 to 903, have been pushed out.
  EXPECT_FALSE(set.contains(hash_of(903)));
  EXPECT_TRUE(set.contains(hash_of(904)));
  EXPECT_TRUE(set.contains(hash_of(4999)));

  // The oldest, inserted again, survives the next 4095 new ones.
  set.insert(hash_of(904));
  // Hash 904 and these 4095 make exactly 4096, so 905 is gone and 904 is now the oldest. Had the
  // second insert not moved it, it would have been dropped first.
  for (int i = 5000; i < 5000 + 4095; ++i) set.insert(hash_of(i));
  EXPECT_TRUE(set.contains(hash_of(904)));
  EXPECT_FALSE(set.contains(hash_of(905)));
  EXPECT_EQ(set.size(), kKnownHashesMax);

  set.remove(hash_of(904));
  EXPECT_FALSE(set.contains(hash_of(904)));
  set.remove("not there");
  // Only 904 was taken away; removing an absent text changes nothing.
  EXPECT_EQ(set.size(), kKnownHashesMax - 1);
}

// A magnet link and a bare hash in either case come down to the same lower-case hash, so an entry
// added in one form can be found or removed in another.
TEST(KnownHashes, LinksAreCanonicalisedAndOtherTextIsIgnored) {
  SharedKnownHashes known;
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  known.insert_link("magnet:?xt=urn:btih:" + upper + "&dn=x");
  EXPECT_TRUE(known.contains_link("abcdef0123456789abcdef0123456789abcdef01"));
  known.insert_link("not a hash");
  known.insert_link("");
  EXPECT_EQ(known.size(), 1u);
  known.remove_link("0000000000000000000000000000000000000000");
  EXPECT_EQ(known.size(), 1u);
  known.remove_link(upper);
  EXPECT_EQ(known.size(), 0u);
}

class ToolDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("cv-tools-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    for (auto d : {"exe", "env", "conf", "path1", "path2"}) fs::create_directories(root / d);
  }
  void TearDown() override { fs::remove_all(root); }
  void put_tool(const std::string& dir, const std::string& name, bool executable = true) {
    fs::path file = root / dir / tool_file_name(name);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // permissions change.
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(
        file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path root;
};

TEST_F(ToolDirs, BesideTheProgramFirstThenTheToolDirectoryThenPath) {
  put_tool("exe", "ffprobe");
  put_tool("env", "ffprobe");
  put_tool("env", "ffmpeg");
  put_tool("path2", "ffmpeg");
  put_tool("path2", "only-on-path");
  put_tool("path1", "only-on-path", /*executable=*/false);
  // The fields are the program's directory, the configured directory, the environment's directory
  // and the PATH text. Spaces around the third are trimmed, and PATH holds a relative and an empty
  // entry that must not disturb the search.
  ToolSearch search{root / "exe", std::nullopt, "  " + (root / "env").string() + " ",
                    "relative/dir::" + (root / "path1").string() + ":" + (root / "path2").string()};
  EXPECT_EQ(locate_tool(search, "ffprobe"), root / "exe" / "ffprobe");
  EXPECT_EQ(locate_tool(search, "ffmpeg"), root / "env" / "ffmpeg");
  EXPECT_EQ(locate_tool(search, "only-on-path"), root / "path2" / "only-on-path")
      << "a file that cannot be run is passed over";
  // A tool that is not found comes back as its bare name, not as an error.
  EXPECT_EQ(locate_tool(search, "missing"), fs::path("missing"));

  // The configured directory replaces the environment's.
  put_tool("conf", "ffmpeg");
  search.configured_dir = root / "conf";
  EXPECT_EQ(locate_tool(search, "ffmpeg"), root / "conf" / "ffmpeg");
}

// The fake tool can be run and sits in the working directory, while the configured directory and
// PATH both point there through "." and an empty entry. Getting the bare name back shows that they
// were all passed over.
TEST(ToolLookup, NeverLooksInTheWorkingDirectory) {
  auto here = fs::current_path();
  auto dir = fs::temp_directory_path() / "cv-tools-cwd";
  fs::create_directories(dir);
  std::ofstream(dir / "cv-fake-tool") << "x";
  fs::permissions(dir / "cv-fake-tool", fs::perms::owner_all);
  fs::current_path(dir);
  ToolSearch search{std::nullopt, fs::path("."), std::nullopt, std::string(".:")};
  auto found = locate_tool(search, "cv-fake-tool");
  // The working directory belongs to the whole process, so it is put back before the folder is
  // deleted and before the check can fail.
  fs::current_path(here);
  fs::remove_all(dir);
  EXPECT_EQ(found, fs::path("cv-fake-tool"));
}

TEST(AppStateBuild, FillsKnownHashesFromTheStoredTorrentsAndSharesThem) {
  fake_engine::reset();
  corvanta::testing::Runtime rt;
  async::BlockingPool pool(2);
  auto dir = fs::temp_directory_path() / "cv-app-state-test";
  // The name is fixed, so rows left by an earlier run would spoil the count of three.
  fs::remove_all(dir);
  auto db = open_db(dir / "corvanta.sqlite", pool.get_executor());
  ASSERT_TRUE(db.ok()) << db.error();
  auto engine = rt.run(start_engine(pool.get_executor(), "{}"));
  ASSERT_TRUE(engine.ok());

  // Starts at 1 so that hash 0 stays unknown until it is inserted through the state below. The
  // rows must be stored before new_app_state reads them.
  for (int i = 1; i <= 3; ++i) {
    TorrentRecord record;
    record.hash = hash_of(i);
    record.title = "t" + std::to_string(i);
    record.timestamp = i;
    ASSERT_TRUE(upsert_torrent_record(db.value(), record).ok());
  }
  ServerConfig config;
  config.data_dir = dir;
  auto state = new_app_state(
      AppStateInputs{config, db.value(), engine.value(), "viewer", {}, nullptr, 8090, nullptr, {}, {}});
  ASSERT_TRUE(state.ok());
  const AppState& s = *state.value();
  EXPECT_EQ(s.known_hashes->size(), 3u);
  EXPECT_TRUE(known_hash_contains(s, hash_of(3)));
  EXPECT_FALSE(known_hash_contains(s, hash_of(0)));
  // Compares pointers, not contents: two equal sets would drift apart after the next insert.
  EXPECT_EQ(s.torrents->known_hashes, s.known_hashes) << "one set, shared";
  EXPECT_EQ(s.torrents->engine, s.engine);
  EXPECT_EQ(s.media.hls_work_dir, dir / "tmp" / "hls");
  // Building the state only works out this path and does not create the folder.
  EXPECT_FALSE(fs::exists(s.media.hls_work_dir));
  EXPECT_EQ(s.torrents->prewarm_permits->available(), kPrewarmPermits);
  known_hash_insert(s, hash_of(0));
  EXPECT_TRUE(s.torrents->known_hashes->contains_link(hash_of(0)));

  // One hash must give one lock, or two adds of the same torrent would not exclude each other.
  auto a = s.torrents->add_locks->lock_for(hash_of(1));
  EXPECT_EQ(a, s.torrents->add_locks->lock_for(hash_of(1)));
  EXPECT_NE(a, s.torrents->add_locks->lock_for(hash_of(2)));
  // Overwriting the results drops the state and then the engine while the pool still runs. The
  // reference s must not be used from here on.
  state = err(std::string("released"));
  engine = err(FfiError{});
  pool.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvanta
