// ServerConfig from an injected environment: every rule, range edge and message.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "config/server_config.hpp"

namespace corvanta {
namespace {

using Env = std::map<std::string, std::string>;

// Builds configuration sources with fixed answers, so a test's result depends on its own map and
// not on the machine it runs on. The memory default of 8 GiB is high enough to reach the 1024 MB
// ceiling: a quarter of 8192 is 2048, which is cut to 1024. Pass nullopt to stand for a machine
// whose memory size is unknown.
ConfigSources fake_sources(Env env, std::optional<std::uint64_t> memory = 8ull << 30) {
  ConfigSources s;
  // The lambda owns the moved map, so the sources stay usable after this function returns. An
  // unlisted name gives nullopt and a name mapped to an empty string gives that empty string,
  // which keeps unset and empty apart for the cases below.
  s.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.physical_memory_bytes = [memory] { return memory; };
  s.executable_dir = [] { return std::optional<std::filesystem::path>("/opt/corvanta"); };
  s.per_user_data_folder = [] { return std::optional<std::filesystem::path>("/home/u/.local/share"); };
  s.current_dir = [] { return std::optional<std::filesystem::path>("/cwd"); };
  return s;
}

// The message is the complete expected text, compared for equality, so rewording an error in the
// loader means editing the case too.
struct ErrorCase {
  Env env;
  std::string message;
};

TEST(ServerConfigTest, BadValuesStopWithAMessageNamingTheVariable) {
  // Several numeric cases sit one step outside a limit, such as 9 and 5001 for a tick range of 10
  // to 5000. A port of 0 gets its own wording, while 65536, a minus sign and letters share the
  // "invalid" form. The quoted value is the trimmed one, so " 80 80 " is reported as 80 80, and a
  // list names just the entry that failed, as with proxy.lan.
  const ErrorCase cases[] = {
      {{{"PORT", "0"}}, "PORT must be 1..=65535"},
      {{{"PORT", "65536"}}, "invalid PORT: 65536"},
      {{{"PORT", "abc"}}, "invalid PORT: abc"},
      {{{"PORT", "-1"}}, "invalid PORT: -1"},
      {{{"PORT", " 80 80 "}}, "invalid PORT: 80 80"},
      {{{"PORT", "99999999999999999999999"}}, "invalid PORT: 99999999999999999999999"},
      {{{"ENGINE_PEER_PORT", "0"}}, "ENGINE_PEER_PORT must be 1..=65535"},
      {{{"ENGINE_PEER_PORT", "70000"}}, "invalid ENGINE_PEER_PORT: 70000"},
      {{{"ENGINE_TICK_MS", "9"}}, "invalid ENGINE_TICK_MS: 9"},
      {{{"ENGINE_TICK_MS", "5001"}}, "invalid ENGINE_TICK_MS: 5001"},
      {{{"ENGINE_TICK_MS", "1.5"}}, "invalid ENGINE_TICK_MS: 1.5"},
      {{{"ENGINE_DIALS_PER_SEC", "0"}}, "invalid ENGINE_DIALS_PER_SEC: 0"},
      {{{"ENGINE_DIALS_PER_SEC", "10001"}}, "invalid ENGINE_DIALS_PER_SEC: 10001"},
      {{{"ENGINE_DEADLINE_MB", "0"}}, "invalid ENGINE_DEADLINE_MB: 0"},
      {{{"ENGINE_DEADLINE_MB", "1025"}}, "invalid ENGINE_DEADLINE_MB: 1025"},
      {{{"ENGINE_MEM_TOTAL_MB", "0"}}, "invalid ENGINE_MEM_TOTAL_MB: 0"},
      {{{"ENGINE_MEM_TOTAL_MB", "lots"}}, "invalid ENGINE_MEM_TOTAL_MB: lots"},
      {{{"ENGINE_STORAGE_MODE", "disk"}},
       "ENGINE_STORAGE_MODE=disk is unsupported; only 'memory' is allowed"},
      // The alias is reported under the main name.
      {{{"ENGINE_STORAGE", "disk"}},
       "ENGINE_STORAGE_MODE=disk is unsupported; only 'memory' is allowed"},
      {{{"ENGINE_STORAGE_MODE", "Memory"}},
       "ENGINE_STORAGE_MODE=Memory is unsupported; only 'memory' is allowed"},
      {{{"ENGINE_STORAGE_MODE", "  "}, {"ENGINE_STORAGE", "disk"}},
       "ENGINE_STORAGE_MODE=disk is unsupported; only 'memory' is allowed"},
      {{{"CORVANTA_PUBLIC_IP", "1.2.3"}}, "invalid CORVANTA_PUBLIC_IP: 1.2.3"},
      {{{"CORVANTA_PUBLIC_IP", "example.org"}}, "invalid CORVANTA_PUBLIC_IP: example.org"},
      {{{"CORVANTA_PUBLIC_IP", "[::1]"}}, "invalid CORVANTA_PUBLIC_IP: [::1]"},
      {{{"TRUST_PROXY", "10.0.0.5, proxy.lan"}}, "invalid TRUST_PROXY: proxy.lan"},
      // The first failing variable wins; later ones are not read.
      {{{"PORT", "0"}, {"ENGINE_TICK_MS", "1"}}, "PORT must be 1..=65535"},
      {{{"ENGINE_TICK_MS", "1"}, {"CORVANTA_PUBLIC_IP", "x"}}, "invalid ENGINE_TICK_MS: 1"},
  };
  for (const auto& c : cases) {
    auto r = load_server_config(fake_sources(c.env));
    // A successful result has no error to compare, so the assertion ends the whole test here and
    // the cases after it do not run.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

struct ValueCase {
  const char* what;
  Env env;
  std::function<void(const ServerConfig&)> check;
};

// Values are trimmed, and an empty or blank one counts as unset, so the default fills the gap. An
// explicit memory total of 3000 is kept although the computed default stops at 1024. A storage
// mode of memory hides a bad value under the second name, because the second name matters when the
// first is blank.
TEST(ServerConfigTest, ValuesAreTrimmedParsedAndDefaulted) {
  const ValueCase cases[] = {
      {"defaults", {},
       [](const ServerConfig& c) {
         EXPECT_EQ(c.host, "0.0.0.0");
         EXPECT_EQ(c.port, 8090);
         EXPECT_EQ(c.peer_port, 6882);
         EXPECT_EQ(c.tick_ms, 100u);
         EXPECT_EQ(c.dials_per_sec, 100u);
         EXPECT_EQ(c.deadline_mb, 16u);
         // Derived from the fake machine's 8 GiB rather than fixed; it would change if the
         // helper's memory default dropped below 4 GiB.
         EXPECT_EQ(c.mem_total_mb, 1024u);
         EXPECT_FALSE(c.trust_proxy);
         EXPECT_TRUE(c.allowed_hosts.empty());
         EXPECT_TRUE(c.beacon_urls.empty());
         // The coordinator is on unless switched off. The cases below show OFF, None, 0 and False
         // clearing it, while disabled is kept as if it were a URL.
         EXPECT_EQ(c.coordinator_url, std::string(kDefaultCoordinatorUrl));
         EXPECT_EQ(c.direct_domain, kDefaultDirectDomain);
         EXPECT_FALSE(c.public_ip || c.user || c.pass || c.pair_url || c.indexer_url ||
                      c.indexer_key || c.ffmpeg_dir || c.tls_cert || c.tls_key);
       }},
      {"port with blanks", {{"PORT", " 8091\t"}}, [](const ServerConfig& c) { EXPECT_EQ(c.port, 8091); }},
      {"empty port", {{"PORT", ""}}, [](const ServerConfig& c) { EXPECT_EQ(c.port, 8090); }},
      {"blank port", {{"PORT", "   "}}, [](const ServerConfig& c) { EXPECT_EQ(c.port, 8090); }},
      {"port edges", {{"PORT", "1"}, {"ENGINE_PEER_PORT", "65535"}},
       [](const ServerConfig& c) {
         // Both ends of the port range are allowed: 1 and 65535 pass where 0 and 65536 are refused
         // above.
         EXPECT_EQ(c.port, 1);
         EXPECT_EQ(c.peer_port, 65535);
       }},
      {"range lows", {{"ENGINE_TICK_MS", "10"}, {"ENGINE_DIALS_PER_SEC", "1"}, {"ENGINE_DEADLINE_MB", "1"}},
       [](const ServerConfig& c) {
         EXPECT_EQ(c.tick_ms, 10u);
         EXPECT_EQ(c.dials_per_sec, 1u);
         EXPECT_EQ(c.deadline_mb, 1u);
       }},
      {"range highs",
       {{"ENGINE_TICK_MS", "5000"}, {"ENGINE_DIALS_PER_SEC", "10000"}, {"ENGINE_DEADLINE_MB", "1024"}},
       [](const ServerConfig& c) {
         EXPECT_EQ(c.tick_ms, 5000u);
         EXPECT_EQ(c.dials_per_sec, 10000u);
         EXPECT_EQ(c.deadline_mb, 1024u);
       }},
      {"memory mode both names", {{"ENGINE_STORAGE_MODE", "memory"}, {"ENGINE_STORAGE", "disk"}},
       [](const ServerConfig& c) { EXPECT_EQ(c.storage_mode, StorageMode::memory); }},
      {"explicit memory total", {{"ENGINE_MEM_TOTAL_MB", " 3000 "}},
       [](const ServerConfig& c) { EXPECT_EQ(c.mem_total_mb, 3000u); }},
      {"host trimmed", {{"HOST", " 127.0.0.1 "}}, [](const ServerConfig& c) { EXPECT_EQ(c.host, "127.0.0.1"); }},
      {"allowed hosts", {{"CORVANTA_ALLOWED_HOSTS", " , Media.Local., ,,nas"}},
       [](const ServerConfig& c) {
         // The list is split at commas, then the pieces are trimmed, lowercased and freed of outer
         // dots, and empty ones are dropped. Media.Local. becomes media.local, and the order is
         // kept.
         EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"media.local", "nas"}));
       }},
      {"allowed hosts dots", {{"CORVANTA_ALLOWED_HOSTS", "..NAS..,...,.box"}},
       [](const ServerConfig& c) {
         // The piece made of three dots is empty once its dots are stripped, so the check for
         // empty pieces has to come after the stripping.
         EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"nas", "box"}));
       }},
      {"beacon urls keep case", {{"CORVANTA_BEACON_URL", " http://A/x ,, https://b/Y "}},
       [](const ServerConfig& c) {
         // URLs are trimmed and empty pieces skipped, but the case stays, since a URL path can be
         // case-sensitive.
         EXPECT_EQ(c.beacon_urls, (std::vector<std::string>{"http://A/x", "https://b/Y"}));
       }},
      {"trust proxy 1", {{"TRUST_PROXY", " 1 "}}, [](const ServerConfig& c) { EXPECT_TRUE(c.trust_proxy); }},
      {"trust proxy TRUE", {{"TRUST_PROXY", "TRUE"}}, [](const ServerConfig& c) { EXPECT_TRUE(c.trust_proxy); }},
      {"trust proxy True", {{"TRUST_PROXY", "True"}}, [](const ServerConfig& c) { EXPECT_FALSE(c.trust_proxy); }},
      {"trust proxy yes", {{"TRUST_PROXY", "yes"}}, [](const ServerConfig& c) { EXPECT_FALSE(c.trust_proxy); }},
      {"trust proxy names addresses", {{"TRUST_PROXY", " 10.0.0.5 ,, fd00::7 "}},
       [](const ServerConfig& c) {
         // Naming addresses turns trust on by itself and fills the list. The value 1 turns it on
         // with an empty list, while True and yes leave it off without an error.
         EXPECT_TRUE(c.trust_proxy);
         ASSERT_EQ(c.trusted_proxies.size(), 2u);
         EXPECT_EQ(c.trusted_proxies[0].text(), "10.0.0.5");
         EXPECT_EQ(c.trusted_proxies[1].text(), "fd00::7");
       }},
      {"trust proxy 1 names none", {{"TRUST_PROXY", "1"}},
       [](const ServerConfig& c) { EXPECT_TRUE(c.trusted_proxies.empty()); }},
      {"coordinator OFF", {{"DIRECT_TLS_COORDINATOR_URL", "OFF"}},
       [](const ServerConfig& c) { EXPECT_FALSE(c.coordinator_url); }},
      {"coordinator None", {{"DIRECT_TLS_COORDINATOR_URL", " None "}},
       [](const ServerConfig& c) { EXPECT_FALSE(c.coordinator_url); }},
      {"coordinator 0", {{"DIRECT_TLS_COORDINATOR_URL", "0"}},
       [](const ServerConfig& c) { EXPECT_FALSE(c.coordinator_url); }},
      {"coordinator False", {{"DIRECT_TLS_COORDINATOR_URL", "False"}},
       [](const ServerConfig& c) { EXPECT_FALSE(c.coordinator_url); }},
      {"coordinator disabled stays a url", {{"DIRECT_TLS_COORDINATOR_URL", "disabled"}},
       [](const ServerConfig& c) { EXPECT_EQ(c.coordinator_url, std::string("disabled")); }},
      {"coordinator url kept", {{"DIRECT_TLS_COORDINATOR_URL", " https://Coord.Example/API "}},
       [](const ServerConfig& c) { EXPECT_EQ(c.coordinator_url, std::string("https://Coord.Example/API")); }},
      {"domain dots only", {{"DIRECT_TLS_DOMAIN", "..."}},
       [](const ServerConfig& c) { EXPECT_EQ(c.direct_domain, kDefaultDirectDomain); }},
      {"domain normalised", {{"DIRECT_TLS_DOMAIN", " .Direct.Example.NET. "}},
       [](const ServerConfig& c) { EXPECT_EQ(c.direct_domain, "direct.example.net"); }},
      {"public ipv4", {{"CORVANTA_PUBLIC_IP", " 203.0.113.9 "}},
       [](const ServerConfig& c) {
         ASSERT_TRUE(c.public_ip);
         EXPECT_EQ(c.public_ip->text(), "203.0.113.9");
       }},
      {"public ipv6", {{"CORVANTA_PUBLIC_IP", "2001:DB8::1"}},
       [](const ServerConfig& c) {
         ASSERT_TRUE(c.public_ip);
         EXPECT_EQ(c.public_ip->family, IpAddress::Family::v6);
         // The text comes from the parsed address, not from the input: 2001:DB8::1 is written back
         // in lower case.
         EXPECT_EQ(c.public_ip->text(), "2001:db8::1");
       }},
      {"optional texts",
       {{"CORVANTA_USER", " owner "}, {"CORVANTA_PASS", " s3cret "}, {"CORVANTA_PAIR_URL", "https://p"},
        {"CORVANTA_INDEXER_URL", "http://i"}, {"CORVANTA_INDEXER_KEY", "k"},
        {"CORVANTA_FFMPEG_DIR", "/usr/bin"}, {"CORVANTA_TLS_CERT", "/c.pem"}, {"CORVANTA_TLS_KEY", "/k.pem"}},
       [](const ServerConfig& c) {
         EXPECT_EQ(c.user, std::string("owner"));
         // The password is trimmed like the user name, so outer blanks cannot be part of it.
         EXPECT_EQ(c.pass, std::string("s3cret"));
         EXPECT_EQ(c.pair_url, std::string("https://p"));
         EXPECT_EQ(c.indexer_url, std::string("http://i"));
         EXPECT_EQ(c.indexer_key, std::string("k"));
         EXPECT_EQ(c.ffmpeg_dir, std::filesystem::path("/usr/bin"));
         EXPECT_EQ(c.tls_cert, std::filesystem::path("/c.pem"));
         EXPECT_EQ(c.tls_key, std::filesystem::path("/k.pem"));
       }},
      {"blank optional texts are absent", {{"CORVANTA_USER", "  "}, {"CORVANTA_PASS", ""}},
       [](const ServerConfig& c) { EXPECT_FALSE(c.user || c.pass); }},
      {"invalid utf-8 counts as unset", {{"PORT", "\xff"}, {"CORVANTA_USER", "a\xc0\xaf" "b"}},
       [](const ServerConfig& c) {
         // A value that is not valid UTF-8 is treated as unset, so the port falls back to its
         // default where abc would have been an error.
         EXPECT_EQ(c.port, 8090);
         EXPECT_FALSE(c.user);
       }},
      {"unicode blanks trimmed", {{"PORT", "\xc2\xa0" "8092\xe3\x80\x80"}},
       [](const ServerConfig& c) { EXPECT_EQ(c.port, 8092); }},
      {"data dir and db path", {{"DATA_DIR", " /srv/cv "}},
       [](const ServerConfig& c) {
         EXPECT_EQ(c.data_dir, std::filesystem::path("/srv/cv"));
         EXPECT_EQ(c.db_path, std::filesystem::path("/srv/cv/corvanta.sqlite"));
       }},
      {"DATA_DIR wins", {{"DATA_DIR", "/a"}, {"CORVANTA_DATA_DIR", "/b"}},
       [](const ServerConfig& c) { EXPECT_EQ(c.data_dir, std::filesystem::path("/a")); }},
      {"second data dir name", {{"DATA_DIR", " "}, {"CORVANTA_DATA_DIR", "/b"}, {"DB_PATH", "/db/x.sqlite"}},
       [](const ServerConfig& c) {
         // The blank DATA_DIR lets the second name through, and an explicit DB_PATH is used as
         // given instead of being built from the data directory.
         EXPECT_EQ(c.data_dir, std::filesystem::path("/b"));
         EXPECT_EQ(c.db_path, std::filesystem::path("/db/x.sqlite"));
       }},
      {"default data dir", {},
       [](const ServerConfig& c) {
         // With neither variable set the per-user folder is used, ahead of the executable and
         // current folders that the fake also offers.
         EXPECT_EQ(c.data_dir, std::filesystem::path("/home/u/.local/share/Corvanta"));
         EXPECT_EQ(c.db_path, std::filesystem::path("/home/u/.local/share/Corvanta/corvanta.sqlite"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = load_server_config(fake_sources(c.env));
    ASSERT_TRUE(r.ok()) << r.error();
    // An ASSERT inside a check returns from that lambda alone, so the loop goes on to the next
    // case.
    c.check(*r);
  }
}

// The default is a quarter of physical memory in whole MiB, held between 256 and 1024, and 512
// when the size is unknown. 1028 MiB gives 257; one byte less gives 256 because the division
// rounds down; 4100 MiB would give 1025 and is cut to 1024.
TEST(ServerConfigTest, MemoryDefaultFollowsPhysicalMemory) {
  constexpr std::uint64_t MiB = 1ull << 20;
  const struct {
    std::optional<std::uint64_t> bytes;
    std::uint64_t mb;
  } cases[] = {
      {std::nullopt, 512},     {0, 256},           {512 * MiB, 256},  {1027 * MiB, 256},
      {1028 * MiB, 257},       {1028 * MiB - 1, 256}, {2048 * MiB, 512}, {4096 * MiB, 1024},
      {4100 * MiB, 1024},      {64ull << 30, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_mem_total_mb(c.bytes), c.mb) << (c.bytes ? *c.bytes : 0);
    // The same size goes through the loader with an empty environment, which shows that the
    // computed default reaches mem_total_mb when no explicit total is given.
    auto r = load_server_config(fake_sources({}, c.bytes));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->mem_total_mb, c.mb);
  }
}

}  // namespace
}  // namespace corvanta
