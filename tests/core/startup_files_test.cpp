// The CA bundle and the trackers file in the data directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "data_files/ca_bundle.hpp"
#include "data_files/new_data.hpp"
#include "data_files/trackers_file.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// Shared by the suites below through aliases. Each test gets a private root, and data_ names a
// directory two levels down that doesn't exist yet, so the code under test has to create the
// parents too.
class StartupDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cv-startup-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so root_ may be assigned only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ / "nested" / "data";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates missing parents first, so a test can place a file in data_ without preparing the
  // directory. Binary mode keeps the bytes exactly as given, which the digest and size comparisons
  // depend on.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Identifies the file behind a path. Comparing the number before and after a call tells an
  // untouched or rewritten file from one replaced by another, which the contents alone can't show.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  }
  fs::path root_;
  fs::path data_;
};

using CaBundleTest = StartupDirTest;

TEST_F(CaBundleTest, EmbeddedBundleIsPemWithItsDigest) {
  auto bundle = embedded_ca_bundle();
  ASSERT_FALSE(bundle.empty());
  EXPECT_TRUE(bundle.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(bundle.ends_with("-----END CERTIFICATE-----\n"));
  // The digest is checked by writing the bundle to disk and hashing that file, so the embedded
  // bytes, the stored digest and file_sha256_hex must all agree. A missing file gives no digest at
  // all.
  write(root_ / "copy.pem", std::string(bundle));
  EXPECT_EQ(file_sha256_hex(root_ / "copy.pem"), std::string(embedded_ca_bundle_sha256()));
  EXPECT_EQ(file_sha256_hex(root_ / "missing.pem"), std::nullopt);
}

// Without a system bundle the data directory's copy is used: kept only when
// its bytes are the built-in ones, otherwise replaced whole.
TEST_F(CaBundleTest, DataDirBundleKeptOnlyWhenIdentical) {
  const std::string bundle(embedded_ca_bundle());
  std::string same_size = bundle;
  // Flipping one bit in the middle keeps the length, so a check that compares only sizes would
  // wrongly keep this copy.
  same_size[same_size.size() / 2] ^= 0x01;
  // An empty optional means that no file is there beforehand, while an empty string means a file
  // of zero bytes. Both must end up with the full bundle.
  const struct {
    const char* name;
    std::optional<std::string> existing;
    bool kept;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"identical", bundle, true},
      {"same size, one byte differs", same_size, false},
      {"truncated", bundle.substr(0, bundle.size() - 1), false},
      {"longer", bundle + "\n", false},
      {"empty", std::string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each row starts without the directory, so a bundle left by the previous row can't pass for
    // the result.
    fs::remove_all(data_, ec);
    fs::path target = data_ / "ca-bundle.pem";
    ino_t before = 0;
    if (c.existing) {
      write(target, *c.existing);
      before = inode(target);
    }
    // No environment value and no system candidates are passed, which leaves the data directory as
    // the one remaining source.
    auto got = locate_ca_bundle(data_, std::nullopt, {});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, target);
    EXPECT_EQ(read(target), bundle);
    // The name under which a replacement might be prepared must be gone after success, whether or
    // not the file was replaced.
    EXPECT_FALSE(fs::exists(data_ / "ca-bundle.pem.tmp"));
    if (c.existing) {
      // The contents are equal in every row by now, so the inode decides. An identical bundle
      // keeps its file, while a differing one must give way to a new file; overwriting it in place
      // would keep the number and fail here.
      EXPECT_EQ(inode(target) == before, c.kept);
    }
  }
}

// The first usable regular file wins: the environment's, then the system list in order, then the
// copy in the data directory. sys_a is never written, so the search has to pass over a missing
// candidate to reach sys_b. Blanks around the environment value are dropped, and a blank value
// counts as none.
TEST_F(CaBundleTest, EnvironmentThenSystemThenDataDir) {
  fs::path env_file = root_ / "env.pem";
  fs::path sys_a = root_ / "sys-a.pem";
  fs::path sys_b = root_ / "sys-b.pem";
  write(env_file, "env");
  write(sys_b, "sys");
  // This path exists but isn't a file, so a lookup that tests only for existence would choose it.
  fs::create_directories(root_ / "a-directory");
  const std::vector<fs::path> system = {sys_a, sys_b};
  const struct {
    const char* name;
    std::optional<std::string> ssl_cert_file;
    std::vector<fs::path> system;
    fs::path want;
  } cases[] = {
      {"env file", env_file.string(), system, env_file},
      {"env file with blanks", "  " + env_file.string() + "\t", system, env_file},
      {"env names a directory", (root_ / "a-directory").string(), system, sys_b},
      {"env names nothing", (root_ / "none.pem").string(), system, sys_b},
      {"env blank", "   ", system, sys_b},
      {"no env", std::nullopt, system, sys_b},
      {"no system bundle", (root_ / "a-directory").string(), {sys_a}, data_ / "ca-bundle.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_, ec);
    auto got = locate_ca_bundle(data_, c.ssl_cert_file, c.system);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
    // A bundle found elsewhere leaves the data directory alone.
    EXPECT_EQ(fs::exists(data_ / "ca-bundle.pem"), c.want == data_ / "ca-bundle.pem");
  }
}

TEST_F(CaBundleTest, UnusableDataDirIsAnError) {
  // A plain file stands where a parent directory is needed, so the fallback copy has nowhere to
  // go.
  write(root_ / "file", "x");
  auto got = locate_ca_bundle(root_ / "file" / "data", std::nullopt, {});
  EXPECT_FALSE(got.ok());
}

TEST_F(CaBundleTest, EnsureSetsSslCertFileToTheBundleInUse) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  // The value is copied because the setenv calls below may invalidate the pointer that getenv
  // returned. An empty optional remembers that the variable was not set, so that it is unset again
  // at the end.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  fs::path env_file = root_ / "env.pem";
  write(env_file, "env");
  // Same file through another spelling: left as it is.
  std::string spelled = (root_ / "." / "env.pem").string();
  ::setenv("SSL_CERT_FILE", spelled.c_str(), 1);
  auto got = ensure_ca_bundle(data_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), spelled);

  // A directory is passed over; the variable then names what was chosen.
  ::setenv("SSL_CERT_FILE", root_.c_str(), 1);
  got = ensure_ca_bundle(data_);
  ASSERT_TRUE(got.ok()) << got.error();
  // The result depends on the machine: a system bundle if there is one, otherwise the copy in
  // data_. The test therefore compares the variable with the returned path and not with a fixed
  // one.
  EXPECT_NE(*got, root_);
  EXPECT_EQ(fs::path(std::getenv("SSL_CERT_FILE")), *got);

  ::unsetenv("SSL_CERT_FILE");
  got = ensure_ca_bundle(data_);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_NE(std::getenv("SSL_CERT_FILE"), nullptr);
  EXPECT_EQ(fs::path(std::getenv("SSL_CERT_FILE")), *got);

  if (restore)
    ::setenv("SSL_CERT_FILE", restore->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

using TrackersFileTest = StartupDirTest;

// Two of the ten URLs have no /announce ending, so the ending can't be taken for granted. The
// expected text is rebuilt from the list, which ties the file format to it: one marker line, then
// one URL per line in list order.
TEST_F(TrackersFileTest, BuiltInList) {
  auto urls = default_tracker_urls();
  ASSERT_EQ(urls.size(), 10u);
  int with_announce = 0;
  std::string want = "# corvanta default trackers\n";
  for (auto u : urls) {
    EXPECT_TRUE(u.starts_with("udp://")) << u;
    if (u.ends_with("/announce")) ++with_announce;
    want += std::string(u) + "\n";
  }
  EXPECT_EQ(with_announce, 8);
  EXPECT_EQ(default_trackers_text(), want);
  EXPECT_EQ(disabled_trackers_text(), "# corvanta trackers disabled\n");
}

// A file counts as ours when it begins with the marker `# corvanta ` including the blank. Ours is
// rewritten to suit the mode, even after edits or with bytes that aren't text; anything else is
// left alone, such as `# corvanta` followed directly by a newline. Mode 0 gives the disabled text,
// and the other modes tried here, -1 included, give the default list.
TEST_F(TrackersFileTest, FollowsRetrackersModeAndLeavesOwnerFilesAlone) {
  const std::string owner = "udp://my.tracker:1/announce\n";
  const struct {
    const char* name;
    std::int64_t mode;
    std::optional<std::string> existing;
    std::string want;
  } cases[] = {
      {"fresh, mode 0", 0, std::nullopt, disabled_trackers_text()},
      {"fresh, mode 1", 1, std::nullopt, default_trackers_text()},
      {"fresh, mode 2", 2, std::nullopt, default_trackers_text()},
      {"fresh, mode -1", -1, std::nullopt, default_trackers_text()},
      {"ours, turned off", 0, default_trackers_text(), disabled_trackers_text()},
      {"ours, turned on", 1, disabled_trackers_text(), default_trackers_text()},
      {"ours, edited", 1, "# corvanta default trackers\nudp://x:1\n", default_trackers_text()},
      {"owner's list, mode 0", 0, owner, owner},
      {"owner's list, mode 1", 1, owner, owner},
      {"marker without blank", 0, "# corvanta\n", "# corvanta\n"},
      {"not text", 1, std::string("# corvanta \xff\xfe\n"), default_trackers_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_, ec);
    fs::path file = data_ / "trackers.txt";
    if (c.existing) write(file, *c.existing);
    auto got = prepare_trackers_file(data_, c.mode, std::nullopt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, file);
    EXPECT_EQ(read(file), c.want);
  }
}

TEST_F(TrackersFileTest, EngineTrackersFileSetPreparesNothing) {
  EXPECT_EQ(prepare_trackers_file(data_, 1, std::string("/elsewhere/trackers.txt")), std::nullopt);
  // Not even the directory may appear when the engine has been pointed at another trackers file.
  EXPECT_FALSE(fs::exists(data_));
  // A blank value counts as unset.
  EXPECT_EQ(prepare_trackers_file(data_, 1, std::string("  ")), data_ / "trackers.txt");
}

// Failure is reported as an empty result, the same value as for a trackers file set elsewhere, so
// a caller can't tell the two apart.
TEST_F(TrackersFileTest, UnwritableDirectoryGivesNone) {
  write(root_ / "file", "x");
  EXPECT_EQ(prepare_trackers_file(root_ / "file" / "data", 1, std::nullopt), std::nullopt);
}

using NewDataTest = StartupDirTest;

TEST_F(NewDataTest, AFailedStartTakesBackOnlyWhatItMade) {
  // A new folder goes whole, with whatever the start wrote into it.
  {
    // The footprint has to be taken before anything is created, since it is what later tells new
    // things from those that were there already.
    const NewDataFootprint footprint(data_, data_ / "corvanta.sqlite");
    ASSERT_TRUE(prepare_data_dir(data_).ok());
    write(data_ / "corvanta.sqlite", "db");
    write(data_ / "ca-bundle.pem", "pem");
    footprint.remove_new();
    EXPECT_FALSE(fs::exists(data_));
  }
  // An existing folder stays with its files; only a new database goes.
  {
    write(data_ / "owner.txt", "mine");
    // The folder now exists before the footprint is taken, so remove_new() may no longer delete it
    // whole. The write-ahead log next to the database must go together with it.
    const NewDataFootprint footprint(data_, data_ / "corvanta.sqlite");
    write(data_ / "corvanta.sqlite", "db");
    write(data_ / "corvanta.sqlite-wal", "wal");
    footprint.remove_new();
    EXPECT_EQ(read(data_ / "owner.txt"), "mine");
    EXPECT_FALSE(fs::exists(data_ / "corvanta.sqlite"));
    EXPECT_FALSE(fs::exists(data_ / "corvanta.sqlite-wal"));
  }
  // An existing database is never touched.
  {
    write(data_ / "corvanta.sqlite", "library");
    // The database is already there when the footprint is taken, so it belongs to the owner and
    // has to survive a failed start.
    const NewDataFootprint footprint(data_, data_ / "corvanta.sqlite");
    footprint.remove_new();
    EXPECT_EQ(read(data_ / "corvanta.sqlite"), "library");
  }
}

TEST_F(NewDataTest, AnUnusableFolderIsNamedWithTheVariable) {
  write(root_ / "plain-file", "");
  auto made = prepare_data_dir(root_ / "plain-file" / "sub");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind("create DATA_DIR: ", 0), 0u) << made.error();
  // The message must carry the path that failed and the variable to change, so that the user can
  // act on it.
  EXPECT_NE(made.error().find((root_ / "plain-file" / "sub").string()), std::string::npos);
  EXPECT_NE(made.error().find("set DATA_DIR"), std::string::npos);
  EXPECT_TRUE(prepare_data_dir(data_).ok());
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_TRUE(fs::is_empty(data_)) << "the write check leaves no file";
}

}  // namespace
}  // namespace corvanta
