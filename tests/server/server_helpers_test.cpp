// The pure parts of start-up: bind address, port mapping choice, peer listen
// addresses, the engine's start document, the working configuration and the
// choice of TLS material.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/bind_address.hpp"
#include "server/engine_start_config.hpp"
#include "server/tls_material.hpp"

namespace corvanta::server {
namespace {

// Only literal addresses are accepted; no name is looked up, not even localhost. The text form
// brackets an IPv6 host once, also when it arrives bracketed, while the error text quotes the host
// without added brackets, as the row with a zone shows.
TEST(BindAddress, LiteralAddressesOnlyWithTheirErrorText) {
  const struct {
    std::string host;
    std::uint16_t port;
    std::string text;   // socket_addr_text
    std::string error;  // empty: parses
  } cases[] = {
      {"127.0.0.1", 8090, "127.0.0.1:8090", ""},
      {"0.0.0.0", 1, "0.0.0.0:1", ""},
      {"::", 8090, "[::]:8090", ""},
      {"::1", 443, "[::1]:443", ""},
      {"[::1]", 80, "[::1]:80", ""},
      {" 10.1.2.3 ", 8090, "10.1.2.3:8090", ""},
      {"localhost", 8090, "localhost:8090",
       "invalid bind address localhost:8090: invalid socket address syntax"},
      {"my.host.example", 9, "my.host.example:9",
       "invalid bind address my.host.example:9: invalid socket address syntax"},
      {"1.2.3", 8090, "1.2.3:8090", "invalid bind address 1.2.3:8090: invalid socket address syntax"},
      {"256.1.1.1", 8090, "256.1.1.1:8090",
       "invalid bind address 256.1.1.1:8090: invalid socket address syntax"},
      {"fe80::1%eth0", 8090, "[fe80::1%eth0]:8090",
       "invalid bind address fe80::1%eth0:8090: invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The text is formed for hosts that do not parse as well, so it is checked before the outcome
    // of bind_address is known.
    EXPECT_EQ(socket_addr_text(c.host, c.port), c.text);
    auto parsed = bind_address(c.host, c.port);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->port, c.port);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // The IPv6 wildcard must stay an IPv6 address and not be turned into its IPv4 counterpart.
  auto wildcard = bind_address("::", 8090);
  ASSERT_TRUE(wildcard);
  EXPECT_EQ(wildcard->ip.family, IpAddress::Family::v6);
  EXPECT_EQ(wildcard->ip.text(), "::");
}

// Each string breaks one rule: the port is missing, empty, above 65535, signed or followed by a
// letter; the colon after the bracket or the closing bracket is absent; an IPv6 address lacks
// brackets or an IPv4 one has them; or there is nothing at all.
TEST(BindAddress, SocketAddressParserRejectsMalformedPorts) {
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                          "127.0.0.1:8a", "[::1]8090", "[::1", "::1:8090", "[127.0.0.1]:80", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_socket_addr(bad));
  }
}

// Stands in for the environment, file system and network interfaces that the port mapping choice
// looks at, so that the result does not depend on the machine running the tests.
struct FakeMachine {
  std::map<std::string, std::string> env;
  bool dockerenv = false;
  bool containerenv = false;
  std::vector<IpAddress> lan;

  // The callbacks hold a pointer to this object and read it when called, so the FakeMachine has to
  // outlive the UpnpSources. In the test below the machines live in the case table.
  UpnpSources sources() const {
    UpnpSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      // An unset variable is nullopt, distinct from one set to blanks, which a row below expects
      // to be treated alike.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Only the two container marker files can exist; any other path is reported as absent.
    s.file_exists = [this](const std::filesystem::path& p) {
      return (p == "/.dockerenv" && dockerenv) || (p == "/run/.containerenv" && containerenv);
    };
    s.lan_ipv4 = [this] { return lan; };
    return s;
  }
};

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
IpAddress ip(const char* text) { return *parse_ip_address(text); }

TEST(UpnpWanted, SwitchFirstThenLoopbackContainerAndLanRule) {
  const struct {
    const char* name;
    FakeMachine machine;
    std::string host;
    bool want;
  } cases[] = {
      {"YES forces on even for loopback", {{{"CORVANTA_UPNP", "YES"}}, false, false, {}}, "127.0.0.1", true},
      {"true with blanks", {{{"CORVANTA_UPNP", " true "}}, true, true, {}}, "::1", true},
      {"1 inside a container", {{{"CORVANTA_UPNP", "1"}, {"container", "podman"}}, true, false, {}},
       "0.0.0.0", true},
      {"No forces off on a LAN", {{{"CORVANTA_UPNP", "No"}}, false, false, {ip("192.168.1.5")}},
       "0.0.0.0", false},
      {"FALSE", {{{"CORVANTA_UPNP", "FALSE"}}, false, false, {ip("10.0.0.2")}}, "0.0.0.0", false},
      {"0", {{{"CORVANTA_UPNP", "0"}}, false, false, {ip("10.0.0.2")}}, "0.0.0.0", false},
      {"maybe falls to the rule: loopback", {{{"CORVANTA_UPNP", "maybe"}}, false, false, {ip("10.0.0.2")}},
       "127.0.0.1", false},
      {"maybe falls to the rule: LAN", {{{"CORVANTA_UPNP", "maybe"}}, false, false, {ip("10.0.0.2")}},
       "0.0.0.0", true},
      {"blank counts as unset", {{{"CORVANTA_UPNP", "  "}}, false, false, {ip("172.16.4.4")}},
       "0.0.0.0", true},
      {"::1 is loopback", {{}, false, false, {ip("192.168.0.9")}}, "::1", false},
      {"/.dockerenv", {{}, true, false, {ip("192.168.0.9")}}, "0.0.0.0", false},
      {"/run/.containerenv", {{}, false, true, {ip("192.168.0.9")}}, "0.0.0.0", false},
      {"container variable", {{{"container", "docker"}}, false, false, {ip("192.168.0.9")}}, "0.0.0.0",
       false},
      {"no LAN address", {{}, false, false, {}}, "0.0.0.0", false},
      {"public LAN address", {{}, false, false, {ip("203.0.113.7")}}, "0.0.0.0", false},
      {"172.32 is outside 172.16/12", {{}, false, false, {ip("172.32.0.1")}}, "0.0.0.0", false},
      {"172.31 is inside", {{}, false, false, {ip("172.31.255.1")}}, "::", true},
      {"192.169 is outside", {{}, false, false, {ip("192.169.0.1")}}, "0.0.0.0", false},
      {"host address itself on a LAN", {{}, false, false, {ip("192.168.7.7")}}, "192.168.7.7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary sources live until the call returns, and the machine they point to belongs to
    // the table.
    EXPECT_EQ(upnp_wanted(c.host, c.machine.sources()), c.want);
  }
}

TEST(PeerListenAddress, VariableThenWildcardsThenHost) {
  const struct {
    std::string host;
    std::optional<std::string> var;
    // The answer of the probe callback. It decides the result only for host "::" without a
    // variable, which is why that row appears with both values.
    bool v6;
    std::string want;
  } cases[] = {
      {"0.0.0.0", " 127.0.0.1 ", true, "127.0.0.1"},
      {"::", "10.0.0.1,[::1]", true, "10.0.0.1,[::1]"},
      {"0.0.0.0", std::nullopt, true, "0.0.0.0"},
      {"0.0.0.0", "   ", true, "0.0.0.0"},
      {"::", std::nullopt, true, "[::]"},
      {"::", std::nullopt, false, "0.0.0.0"},
      {"192.168.1.5", std::nullopt, true, "192.168.1.5"},
      {"::1", std::nullopt, true, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    bool v6 = c.v6;
    EXPECT_EQ(peer_listen_address(c.host, c.var, [v6] { return v6; }), c.want);
  }
}

// Checks the document after a round trip through its text, so the member names and types are the
// ones the engine gets to read.
TEST(EngineStartConfig, DocumentLeavesTheEngineItsProtocolDefaults) {
  ServerConfig config;
  config.data_dir = "/srv/corvanta data";
  config.mem_total_mb = 4096;
  config.peer_port = 7001;
  config.tick_ms = 50;
  config.dials_per_sec = 30;
  config.deadline_mb = 8;
  // All four combinations are run, because the two facts must act independently: one sets two
  // switches, the other decides whether a member is present at all.
  for (bool upnp : {false, true}) {
    for (bool trackers : {false, true}) {
      SCOPED_TRACE(std::to_string(upnp) + std::to_string(trackers));
      EngineStartFacts facts;
      facts.upnp = upnp;
      if (trackers) facts.trackers_file = "/srv/corvanta data/trackers.txt";
      facts.peer_listen = "127.0.0.1";
      auto doc = nlohmann::json::parse(
          serialize_engine_config(build_engine_config(config, settings_defaults(), facts)));
      // These members have to be missing, not false: a value written here would override what the
      // engine chooses by itself.
      for (const char* absent : {"dht", "utp", "utp_fallback"}) EXPECT_FALSE(doc.contains(absent)) << absent;
      EXPECT_EQ(doc.at("restore_records"), false);
      EXPECT_EQ(doc.at("soft_keep_head"), true);
      // One decision drives both mapping protocols, so they are on or off together.
      EXPECT_EQ(doc.at("enable_upnp"), upnp);
      EXPECT_EQ(doc.at("enable_natpmp"), upnp);
      EXPECT_EQ(doc.contains("trackers_file"), trackers);
      EXPECT_EQ(doc.at("data"), "/srv/corvanta data");
      // The payload's share of the 4096 MiB budget: less 512 for HLS, 80 beside
      // and 501 for writes in flight.
      EXPECT_EQ(doc.at("mem_total_mb"), 3003);
      EXPECT_EQ(doc.at("mem_per_torrent_mb"), 512);
      EXPECT_EQ(doc.at("readahead_mb"), 64);
      EXPECT_EQ(doc.at("peer_listen"), "127.0.0.1");
      EXPECT_EQ(doc.at("peer_port"), 7001);
      // Upload, download and the two connection limits are not set above, so 5000, 0, 400 and 100
      // are defaults. The dial rate, tick and deadline values repeat what the configuration was
      // given.
      EXPECT_EQ(doc.at("upload_kbit"), 5000);
      EXPECT_EQ(doc.at("download_kbit"), 0);
      EXPECT_EQ(doc.at("connections"), 400);
      EXPECT_EQ(doc.at("conns_per_torrent"), 100);
      EXPECT_EQ(doc.at("dials_per_sec"), 30);
      EXPECT_EQ(doc.at("tick_ms"), 50);
      EXPECT_EQ(doc.at("deadline_mb"), 8);
      EXPECT_EQ(doc.at("idle_min"), 5);
    }
  }
}

// A path on Linux may hold any bytes, while JSON text must be UTF-8, and the JSON library's dump
// throws on invalid bytes unless told otherwise. Start-up must still get a document that parses.
TEST(EngineStartConfig, DataDirectoryThatIsNotTextIsStillADocument) {
  ServerConfig config;
  config.data_dir = std::string("/srv/\xff\xfe");
  EngineStartFacts facts;
  auto doc = nlohmann::json::parse(
      serialize_engine_config(build_engine_config(config, settings_defaults(), facts)));
  // Each of the two invalid bytes is replaced by U+FFFD, which is EF BF BD in UTF-8. The text
  // therefore no longer names the original directory byte for byte.
  EXPECT_EQ(doc.at("data"), "/srv/\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Zero in listenPort means not set, so 8091 stays; any stored port such as 9000 replaces it.
TEST(WorkingConfig, StoredListenPortWinsOverPort) {
  ServerConfig config;
  config.port = 8091;
  CorvantaSettings settings = settings_defaults();
  EXPECT_EQ(working_config(config, settings).port, 8091);  // listenPort 0 keeps PORT
  settings.listenPort = 9000;
  EXPECT_EQ(working_config(config, settings).port, 9000);
}

// One path without the other is not an error but leaves TLS off. An empty coordinator text counts
// the same as none.
TEST(TlsChoice, CertificateFilesNeedBothPaths) {
  ServerConfig base;
  base.coordinator_url = std::nullopt;  // DIRECT_TLS_COORDINATOR_URL=off
  const struct {
    const char* name;
    std::optional<std::filesystem::path> cert, key;
    std::optional<std::string> coordinator;
    TlsMode want;
  } cases[] = {
      {"both", "/c.pem", "/k.pem", std::nullopt, TlsMode::certificate_files},
      {"cert only", "/c.pem", std::nullopt, std::nullopt, TlsMode::off},
      {"key only", std::nullopt, "/k.pem", std::nullopt, TlsMode::off},
      {"neither", std::nullopt, std::nullopt, std::nullopt, TlsMode::off},
      {"coordinator", std::nullopt, std::nullopt, "https://coord.example", TlsMode::direct},
      {"empty coordinator", std::nullopt, std::nullopt, "", TlsMode::off},
      // The environment's coordinator selects its mode, which takes no files.
      {"coordinator with files", "/c.pem", "/k.pem", "https://coord.example", TlsMode::direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that no path or coordinator carries over from the row before.
    ServerConfig config = base;
    config.tls_cert = c.cert;
    config.tls_key = c.key;
    config.coordinator_url = c.coordinator;
    // Through the effective network settings, as start-up does.
    EXPECT_EQ(choose_tls_mode(working_config(config, settings_defaults())), c.want);
  }
}

}  // namespace
}  // namespace corvanta::server
