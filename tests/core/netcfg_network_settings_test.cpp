// Effective network settings: environment and stored settings merged.
#include <gtest/gtest.h>

#include <functional>

#include "netcfg/network_settings.hpp"

namespace corvanta::netcfg {
namespace {

namespace fs = std::filesystem;

// The environment that each case starts from: the built-in coordinator and domain on port 8090.
// coordinator_url is optional, and resetting it is how a case turns the coordinator off.
ServerConfig env_config() {
  ServerConfig c;
  c.port = 8090;
  c.coordinator_url = std::string(kDefaultCoordinatorUrl);
  c.direct_domain = std::string(kDefaultDirectDomain);
  return c;
}

// Each case changes the environment, then the stored settings, and names the whole merged result.
// Stored values are trimmed and go before the environment, and what neither sets is derived. With
// nothing stored, a coordinator URL gives mode coordinator, certificate files without one give
// custom with certs, and neither gives ip with proxy.
TEST(EffectiveNetworkSettingsTest, TableOverEnvironmentAndSettings) {
  const std::string builtin(kDefaultCoordinatorUrl);
  const struct {
    const char* name;
    std::function<void(ServerConfig&)> env;
    std::function<void(CorvantaSettings&)> settings;
    // Filled by position: mode, custom URL, https_via, coordinator URL, direct domain,
    // certificate, key, port. A new field in the middle of the struct would shift the values in
    // every row.
    EffectiveNetworkSettings want;
  } cases[] = {
      {"defaults: coordinator on", [](ServerConfig&) {}, [](CorvantaSettings&) {},
       {"coordinator", "", "proxy", builtin, "direct.corvanta.app", {}, {}, 8090}},
      {"coordinator from env",
       [](ServerConfig& c) { c.coordinator_url = "https://coord.example"; },
       [](CorvantaSettings&) {},
       {"coordinator", "", "proxy", "https://coord.example", "direct.corvanta.app", {}, {}, 8090}},
      {"coordinator off, cert files in env",
       [](ServerConfig& c) {
         // Without a coordinator the two files alone decide both the mode and https_via; nothing
         // is stored in this case.
         c.coordinator_url.reset();
         c.tls_cert = fs::path("/env/cert.pem");
         c.tls_key = fs::path("/env/key.pem");
       },
       [](CorvantaSettings&) {},
       {"custom", "", "certs", {}, "direct.corvanta.app", fs::path("/env/cert.pem"),
        fs::path("/env/key.pem"), 8090}},
      {"coordinator off, no cert", [](ServerConfig& c) { c.coordinator_url.reset(); },
       [](CorvantaSettings&) {},
       {"ip", "", "proxy", {}, "direct.corvanta.app", {}, {}, 8090}},
      {"stored coordinator while env turned it off",
       [](ServerConfig& c) { c.coordinator_url.reset(); },
       [](CorvantaSettings& s) { s.networkMode = " coordinator "; },
       {"coordinator", "", "proxy", builtin, "direct.corvanta.app", {}, {}, 8090}},
      {"stored coordinator URL wins",
       [](ServerConfig&) {},
       [](CorvantaSettings& s) { s.coordinatorUrl = "  https://mine.example \n"; },
       {"coordinator", "", "proxy", "https://mine.example", "direct.corvanta.app", {}, {}, 8090}},
      {"'Custom' is not a mode", [](ServerConfig& c) { c.coordinator_url.reset(); },
       [](CorvantaSettings& s) { s.networkMode = "Custom"; },
       {"ip", "", "proxy", {}, "direct.corvanta.app", {}, {}, 8090}},
      {"certs with mode ip: no files", [](ServerConfig&) {},
       [](CorvantaSettings& s) {
         // Mode ip keeps the stored https_via but drops both file paths, even though they are set.
         // The coordinator URL from the environment is dropped too.
         s.networkMode = "ip";
         s.httpsVia = "certs";
         s.tlsCertFile = "/s/cert.pem";
         s.tlsKeyFile = "/s/key.pem";
       },
       {"ip", "", "certs", {}, "direct.corvanta.app", {}, {}, 8090}},
      {"custom with stored files over env files",
       [](ServerConfig& c) {
         c.tls_cert = fs::path("/env/cert.pem");
         c.tls_key = fs::path("/env/key.pem");
       },
       [](CorvantaSettings& s) {
         // The certificate and the key are looked up separately: the stored certificate replaces
         // the one from the environment, while the key, which is not stored, still comes from
         // there. No httpsVia is stored either, so certs follows from the files. The custom URL
         // loses its blanks and all its trailing slashes.
         s.networkMode = "custom";
         s.tlsCertFile = " /s/cert.pem ";
         s.customUrl = " https://media.example.org/// ";
       },
       {"custom", "https://media.example.org", "certs", {}, "direct.corvanta.app",
        fs::path("/s/cert.pem"), fs::path("/env/key.pem"), 8090}},
      {"custom via proxy: httpsVia 'proxy' despite env cert",
       [](ServerConfig& c) { c.tls_cert = fs::path("/env/cert.pem"); },
       [](CorvantaSettings& s) {
         // An explicit proxy beats the certificate in the environment, which alone would have led
         // to certs, and the result carries no path.
         s.networkMode = "custom";
         s.httpsVia = "proxy";
       },
       {"custom", "", "proxy", {}, "direct.corvanta.app", {}, {}, 8090}},
      {"unknown httpsVia is proxy", [](ServerConfig&) {},
       [](CorvantaSettings& s) {
         // The comparison respects case, so "CERTS" is an unknown value and falls to proxy, much
         // as "Custom" above is no mode.
         s.networkMode = "custom";
         s.httpsVia = "CERTS";
       },
       {"custom", "", "proxy", {}, "direct.corvanta.app", {}, {}, 8090}},
      {"stored domain in capitals with a trailing dot", [](ServerConfig&) {},
       [](CorvantaSettings& s) { s.directDomain = " Example.ORG.. "; },
       {"coordinator", "", "proxy", builtin, "example.org", {}, {}, 8090}},
      {"stored domain of dots keeps the env domain", [](ServerConfig&) {},
       [](CorvantaSettings& s) { s.directDomain = "..."; },
       {"coordinator", "", "proxy", builtin, "direct.corvanta.app", {}, {}, 8090}},
      {"listenPort wins over PORT", [](ServerConfig& c) { c.port = 8091; },
       [](CorvantaSettings& s) { s.listenPort = 9000; },
       {"coordinator", "", "proxy", builtin, "direct.corvanta.app", {}, {}, 9000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both inputs are built anew for each case, so no change carries over to the next.
    ServerConfig config = env_config();
    c.env(config);
    CorvantaSettings settings = settings_defaults();
    c.settings(settings);
    auto got = effective_network_settings(config, settings);
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.custom_url, c.want.custom_url);
    EXPECT_EQ(got.https_via, c.want.https_via);
    EXPECT_EQ(got.coordinator_url, c.want.coordinator_url);
    EXPECT_EQ(got.direct_domain, c.want.direct_domain);
    EXPECT_EQ(got.tls_cert, c.want.tls_cert);
    EXPECT_EQ(got.tls_key, c.want.tls_key);
    EXPECT_EQ(got.listen_port, c.want.listen_port);

    // Right after a start the working configuration is the merge itself.
    ServerConfig working = apply_network_settings(config, got);
    // Passes the merged port as the running one. Settings that were just applied must not ask for
    // a restart, not even those stored untidily, such as the domain in capitals with trailing
    // dots.
    EXPECT_FALSE(network_status(working, settings, working.port).restartRequired);
  }
}

TEST(NetworkStatusTest, RestartRequiredWhenSettingsMoveAwayFromTheRunningServer) {
  ServerConfig env = env_config();
  CorvantaSettings at_start = settings_defaults();
  // Stands for the server as it was started. It stays the same through the loop while the stored
  // settings move away from it.
  ServerConfig working = apply_network_settings(env, effective_network_settings(env, at_start));

  const struct {
    const char* name;
    std::function<void(CorvantaSettings&)> change;
    // 0 means that the running port is not known. The port is then left out of the restart
    // decision, so 8443 against 0 gives false.
    std::uint16_t running_port;
    bool restart;
    std::uint16_t configured_port;
  } cases[] = {
      {"nothing changed", [](CorvantaSettings&) {}, 8090, false, 8090},
      {"listenPort 8443 on 8090", [](CorvantaSettings& s) { s.listenPort = 8443; }, 8090, true,
       8443},
      {"listenPort equals running", [](CorvantaSettings& s) { s.listenPort = 8090; }, 8090, false,
       8090},
      {"running port unknown", [](CorvantaSettings& s) { s.listenPort = 8443; }, 0, false, 8443},
      {"mode ip drops the coordinator", [](CorvantaSettings& s) { s.networkMode = "ip"; }, 8090,
       true, 8090},
      {"new domain", [](CorvantaSettings& s) { s.directDomain = "zone.example"; }, 8090, true,
       8090},
      {"custom url alone needs no restart",
       [](CorvantaSettings& s) { s.customUrl = "https://x.example"; }, 8090, false, 8090},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the starting settings, so each case is measured by its own single change.
    CorvantaSettings now = at_start;
    c.change(now);
    auto st = network_status(working, now, c.running_port);
    EXPECT_EQ(st.restartRequired, c.restart);
    // The configured port comes from the settings and is reported even when the running port is
    // unknown or no restart is needed.
    EXPECT_EQ(st.configuredPort, c.configured_port);
    EXPECT_EQ(st.runningPort, c.running_port);
  }
}

// The whole dumped text is compared, which fixes the order of the members as well as their values.
TEST(NetworkStatusTest, JsonMembersInOrder) {
  ServerConfig config = env_config();
  // The status still names the built-in coordinator URL although the configuration has none.
  config.coordinator_url.reset();
  // The path holds a byte that is not UTF-8, and the library's dump throws on such text by
  // default. The status must therefore carry it repaired, with U+FFFD in place of the byte.
  config.tls_cert = fs::path("/c/cert\xff.pem");
  config.tls_key = fs::path("/c/key.pem");
  CorvantaSettings s = settings_defaults();
  s.networkMode = "custom";
  auto j = to_json(network_status(config, s, 8090));
  EXPECT_EQ(j.dump(),
            "{\"mode\":\"custom\",\"coordinatorUrl\":\"https://coordinator.corvanta.app\","
            "\"directDomain\":\"direct.corvanta.app\",\"customUrl\":\"\",\"httpsVia\":\"certs\","
            "\"tlsCertFile\":\"/c/cert\xef\xbf\xbd.pem\",\"tlsKeyFile\":\"/c/key.pem\","
            "\"runningPort\":8090,\"configuredPort\":8090,\"restartRequired\":false}");
}

}  // namespace
}  // namespace corvanta::netcfg
