#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "acme/acme_test_support.hpp"
#include "acme/cert_checks.hpp"
#include "acme/cert_files.hpp"
#include "acme/node_identity.hpp"
#include "lib/white_space.hpp"

namespace corvanta::acme {
namespace {

namespace fs = std::filesystem;
using namespace cv::acme_test;

const std::string kSecret = "abcdefghijklmnopqrstuvwxyz0123456789-_AB";

TEST(NodeSecret, ValidFileIsKeptAsItIsAndAnythingElseIsReplaced) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // none: no file
    bool kept;
  } cases[] = {
      {"line break", kSecret + "\n", true},
      {"spaces around", "  " + kSecret + " \r\n", true},
      {"32 chars", std::string(32, 'a'), true},
      {"128 chars", std::string(128, 'Z'), true},
      {"31 chars", std::string(31, 'a'), false},
      {"129 chars", std::string(129, 'a'), false},
      {"dot", std::string(40, 'a') + ".", false},
      {"plus", std::string(40, 'a') + "+", false},
      {"slash", std::string(40, 'a') + "/", false},
      {"padding", std::string(40, 'a') + "=", false},
      {"inner space", std::string(20, 'a') + " " + std::string(20, 'a'), false},
      {"empty", std::string(), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path file = dir.path() / "tls" / kNodeSecretFile;
    if (c.content) {
      fs::create_directories(file.parent_path());
      put(file, *c.content);
    }
    auto got = load_or_create_node_secret(file);
    ASSERT_TRUE(got) << got.error();
    if (c.kept) {
      EXPECT_EQ(*got, std::string(trim_white_space(*c.content)));
      EXPECT_EQ(slurp(file), *c.content);  // not rewritten
      continue;
    }
    EXPECT_EQ(got->size(), 43u);
    EXPECT_TRUE(is_node_secret(*got));
    EXPECT_EQ(slurp(file), *got + "\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(entries_of(file.parent_path()), std::vector<std::string>{kNodeSecretFile});
    // The new secret is kept from now on.
    auto again = load_or_create_node_secret(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
  }
}

TEST(NodeSecret, UnreadableFileIsAnErrorAndLeftAlone) {
  TempDir dir;
  const fs::path binary = dir.path() / "binary";
  const std::string garbage = std::string(40, 'a') + "\xff\xfe";
  put(binary, garbage);
  auto bad = load_or_create_node_secret(binary);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("read " + binary.string() + ": ", 0), 0u) << bad.error();
  EXPECT_EQ(slurp(binary), garbage);

  auto folder = load_or_create_node_secret(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("read ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(NodeSecret, TwoNewSecretsDiffer) {
  TempDir dir;
  auto a = load_or_create_node_secret(dir.path() / "a");
  auto b = load_or_create_node_secret(dir.path() / "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(NodeId, DerivationsAreFixedAndWellFormed) {
  EXPECT_EQ(node_id(kSecret), "07g1nddzjguwz");  // leading zero kept
  EXPECT_EQ(legacy_node_id(kSecret), "bf99f9bf77a86e6004aadcd0");
  const std::string once = node_id(std::string(128, '_'));
  EXPECT_TRUE(is_node_id(once)) << once;
  EXPECT_EQ(node_id(std::string(128, '_')), once);
  EXPECT_TRUE(is_node_id(node_id(kSecret + "x")));
  EXPECT_TRUE(is_node_id("abcdefghij012"));
  for (const char* unfit : {"abcdefghij01", "abcdefghij0123", "Abcdefghij012", "abcdefghij-12"})
    EXPECT_FALSE(is_node_id(unfit)) << unfit;
  struct Case {
    std::uint64_t value;
    std::size_t width;
    const char* text;
  } cases[] = {{0, 13, "0000000000000"}, {0, 0, "0"},           {35, 2, "0z"},
               {16777216, 0, "9zlds"},   {0x08080808, 0, "28816w"}, {UINT64_MAX, 13, "3w5e11264sgsf"}};
  for (const auto& c : cases) EXPECT_EQ(base36(c.value, c.width), c.text);
}

TEST(NodeId, OlderIdStaysWhileOnlyItIsCoveredByTheStoredCertificate) {
  boost::asio::thread_pool pool(2);
  const std::string current = node_id(kSecret);
  const std::string legacy = legacy_node_id(kSecret);
  const std::int64_t later = unix_now_secs() + 86400 * 90;
  const std::string domain = "  Direct.Example.TEST.. ";
  auto cert_for = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> names;
    for (const auto& id : ids) names.push_back("*." + id + ".direct.example.test");
    return make_cert(names, later).cert_pem;
  };
  struct Case {
    const char* label;
    std::optional<std::string> cert;
    std::string expected;
  } cases[] = {
      {"no certificate", std::nullopt, current},
      {"older only", cert_for({legacy}), legacy},
      {"both", cert_for({legacy, current}), current},
      {"current only", cert_for({current}), current},
      {"neither", cert_for({"someoneelse00"}), current},
      {"not a certificate", std::string("junk"), current},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_on(pool, resolve_node_id(pool.get_executor(), kSecret, c.cert, domain)), c.expected);
  }
  EXPECT_EQ(select_node_id(kSecret, domain, cases[1].cert).version, NodeIdVersion::legacy);
  EXPECT_EQ(wanted_cert_name(current, domain), "*." + current + ".direct.example.test");
}

TEST(CertChecks, UsableNeedsTimeLeftAndEveryNameExactly) {
  const std::int64_t now = unix_now_secs();
  const std::int64_t expiry = now + 1000;
  const auto cert = make_cert({"*.Node1.Example.test", "plain.example.test"}, expiry);
  struct Case {
    std::vector<std::string> names;
    std::int64_t at;
    bool usable;
  } cases[] = {
      {{"*.node1.example.test"}, now, true},
      {{"*.NODE1.example.test", "plain.example.test"}, now, true},
      {{}, now, true},
      {{"a.node1.example.test"}, now, false},  // no wildcard matching
      {{"node1.example.test"}, now, false},
      {{"*.node1.example.test", "other.example.test"}, now, false},
      {{"*.node1.example.test"}, expiry - 1, true},
      {{"*.node1.example.test"}, expiry, false},
      {{"*.node1.example.test"}, expiry + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "no names" : c.names[0] + " at " + std::to_string(c.at - now));
    EXPECT_EQ(cert_usable(cert.cert_pem, c.names, c.at), c.usable);
  }
  const auto expired = make_cert({"*.node1.example.test"}, now - 10);
  EXPECT_FALSE(cert_usable(expired.cert_pem, {"*.node1.example.test"}, now));

  const auto bare = make_cert({}, expiry, false);
  EXPECT_TRUE(cert_usable(bare.cert_pem, {}, now));
  EXPECT_FALSE(cert_usable(bare.cert_pem, {"plain.example.test"}, now));

  // Only the first block counts, and it has to be the certificate.
  EXPECT_TRUE(cert_usable(cert.cert_pem + expired.cert_pem, {"plain.example.test"}, now));
  EXPECT_FALSE(cert_usable(cert.key_pem + cert.cert_pem, {"plain.example.test"}, now));
  EXPECT_FALSE(cert_usable("", {}, now));
  EXPECT_FALSE(cert_usable("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {}, now));
}

TEST(CertChecks, RenewalIsDueThirtyDaysBeforeExpiry) {
  const std::int64_t now = unix_now_secs();
  const auto cert = make_cert({"*.n.example.test"}, now + 2'592'001);
  EXPECT_FALSE(cert_needs_renewal(cert.cert_pem, {"*.n.example.test"}, now));
  EXPECT_TRUE(cert_needs_renewal(cert.cert_pem, {"*.n.example.test"}, now + 1));
  EXPECT_TRUE(cert_needs_renewal(cert.cert_pem, {"n.example.test"}, now));
  EXPECT_TRUE(cert_needs_renewal("junk", {}, 0));
  const auto bare = make_cert({}, now + 86400 * 90, false);
  EXPECT_FALSE(cert_needs_renewal(bare.cert_pem, {}, now));
  EXPECT_TRUE(cert_needs_renewal(bare.cert_pem, {"n.example.test"}, now));
}

TEST(CertChecks, CertificateMatchesOnlyItsOwnKey) {
  const std::int64_t later = unix_now_secs() + 86400;
  const auto one = make_cert({"a.example.test"}, later);
  const auto two = make_cert({"a.example.test"}, later);
  EXPECT_TRUE(cert_matches_key(one.cert_pem, one.key_pem));
  EXPECT_TRUE(cert_matches_key(two.cert_pem, two.key_pem));
  EXPECT_FALSE(cert_matches_key(one.cert_pem, two.key_pem));
  EXPECT_FALSE(cert_matches_key(one.cert_pem, ""));
  EXPECT_FALSE(cert_matches_key(one.cert_pem, one.cert_pem));
  EXPECT_FALSE(cert_matches_key("", one.key_pem));
  EXPECT_FALSE(cert_matches_key(one.key_pem + one.cert_pem, one.key_pem));
}

TEST(CertFiles, AtomicWriteCreatesFoldersReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "tls" / "deep" / "cert.pem";
  ASSERT_TRUE(write_file_atomic(target, "one", kPublicReadMode));
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(write_file_atomic(target, "two", kOwnerOnlyMode));
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"cert.pem"});

  // A target that cannot be replaced: the error names it, the temporary goes.
  const fs::path blocked = dir.path() / "blocked.pem";
  fs::create_directories(blocked / "inside");
  auto failed = write_file_atomic(blocked, "x", kOwnerOnlyMode);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("rename " + blocked.string() + ": ", 0), 0u) << failed.error();
  std::vector<std::string> left = entries_of(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"blocked.pem", "tls"}));

  EXPECT_EQ(temporary_path_for("tls/cert.pem", 4242, 0), fs::path("tls/cert.tmp.4242.0"));
  EXPECT_EQ(temporary_path_for("tls/node-secret", 4242, 1), fs::path("tls/node-secret.tmp.4242.1"));
}

TEST(CertFiles, OptionalReadTellsMissingFromUnreadable) {
  TempDir dir;
  auto missing = read_optional_file(dir.path() / "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  put(dir.path() / "text", "caf\xc3\xa9\n");
  auto text = read_optional_file(dir.path() / "text");
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, "caf\xc3\xa9\n");
  put(dir.path() / "bad", "\xc3(");
  auto bad = read_optional_file(dir.path() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("read " + (dir.path() / "bad").string() + ": ", 0), 0u);
}

TEST(DirectHostName, LabelsFollowTheAddressAndTheIdForm) {
  const std::string v2 = "07g1nddzjguwz";
  const std::string legacy = "bf99f9bf77a86e6004aadcd0";
  struct Case {
    const char* ip;
    std::string id;
    std::optional<std::string> name;
  } cases[] = {
      {"1.0.0.0", v2, "9zlds." + v2 + ".d.test"},
      {"8.8.8.8", v2, "28816w." + v2 + ".d.test"},
      {"203.0.113.7", v2, "1kbq70n." + v2 + ".d.test"},
      {"255.255.255.255", v2, "1z141z3." + v2 + ".d.test"},
      {"0.1.2.3", v2, "0-1-2-3." + v2 + ".d.test"},
      {"10.0.0.7", legacy, "10-0-0-7." + legacy + ".d.test"},
      {"::1", v2, "0--1." + v2 + ".d.test"},
      {"fe80::", v2, "fe80--0." + v2 + ".d.test"},
      {"::", v2, "0--0." + v2 + ".d.test"},
      {"2001:db8::5", v2, "2001-db8--5." + v2 + ".d.test"},
      // Written any way, an IPv6 address gets its canonical label.
      {"2001:DB8:0:0:0:0:0:5", v2, "2001-db8--5." + v2 + ".d.test"},
      {"2001:db8:0:1:0:0:0:5", v2, "2001-db8-0-1--5." + v2 + ".d.test"},
      {"2001:0db8:0000:0001:0001:0001:0001:0001", v2, "2001-db8-0-1-1-1-1-1." + v2 + ".d.test"},
      // An IPv4-mapped address is its IPv4 address.
      {"::ffff:8.8.8.8", v2, "28816w." + v2 + ".d.test"},
      {"::ffff:10.0.0.7", legacy, "10-0-0-7." + legacy + ".d.test"},
      {"8.8.8.8", "BF99F9BF77A86E6004AADCD0", std::nullopt},
      {"8.8.8.8", "short", std::nullopt},
      {"not an ip", v2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + std::string(" ") + c.id);
    EXPECT_EQ(direct_host_name(c.ip, c.id, "  D.Test.. "), c.name);
  }
  EXPECT_EQ(direct_host_name("8.8.8.8", v2, "..."), std::nullopt);
  EXPECT_EQ(direct_host_name("8.8.8.8", v2, ""), std::nullopt);
}

TEST(CertFiles, TlsFolderIsOwnerOnlyAndLeftoversAreSwept) {
  TempDir dir;
  const fs::path tls = dir.path() / "data" / "tls";
  ASSERT_TRUE(ensure_tls_dir(tls));
  EXPECT_EQ(mode_of(tls), 0700u);
  fs::permissions(tls, fs::perms::all);
  ASSERT_TRUE(ensure_tls_dir(tls));
  EXPECT_EQ(mode_of(tls), 0700u);

  for (const char* name : {"cert.tmp.77.0", "node-secret.tmp.1.12", "cert.pem", "key.pem", "notes.tmp.x.1",
                           "acme-retry"})
    put(tls / name, "x");
  sweep_temporary_files(tls);
  std::vector<std::string> left = entries_of(tls);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"acme-retry", "cert.pem", "key.pem", "notes.tmp.x.1"}));
}

TEST(CertFiles, SecretFilesAreOwnerOnlyFromTheirCreation) {
  TempDir dir;
  // With a permissive umask the mode still comes from the open, not the umask.
  const mode_t old = ::umask(0);
  auto written = write_file_atomic(dir.path() / "key.pem", "secret", kOwnerOnlyMode);
  ::umask(077);
  auto shared = write_file_atomic(dir.path() / "cert.pem", "public", kPublicReadMode);
  ::umask(old);
  ASSERT_TRUE(written && shared);
  EXPECT_EQ(mode_of(dir.path() / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "cert.pem"), 0644u);
}

TEST(CertFiles, KillDuringWritesLeavesOneWholeVersion) {
  TempDir dir;
  const fs::path target = dir.path() / "cert.pem";
  const std::string a(4 << 20, 'a');
  const std::string b(4 << 20, 'b');
  ASSERT_TRUE(write_file_atomic(target, a, kPublicReadMode));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (unsigned long i = 0;; ++i) {
      if (!write_file_atomic(target, i % 2 ? a : b, kPublicReadMode)) ::_exit(3);
    }
  }
  // Wait until the writer has replaced the file a few times, then kill it
  // wherever it is.
  int changes = 0;
  char last = 'a';
  while (changes < 6) {
    std::ifstream in(target, std::ios::binary);
    char first = 0;
    in.get(first);
    if (first != last && (first == 'a' || first == 'b')) {
      ++changes;
      last = first;
    }
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string now = slurp(target);
  EXPECT_TRUE(now == a || now == b) << "size " << now.size();
  sweep_temporary_files(dir.path());
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"cert.pem"});
}

}  // namespace
}  // namespace corvanta::acme
