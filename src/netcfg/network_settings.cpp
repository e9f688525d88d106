/*
 * Merges two sources of network setup: the stored settings, which win where they are filled in,
 * and the server's configuration, which fills the gaps. effective_network_settings does the merge,
 * and apply_network_settings writes its result into a copy of the configuration. network_status
 * runs the merge again and compares it with the configuration and port it is given, to report
 * whether a restart is needed.
 */
#include "netcfg/network_settings.hpp"

#include "lib/white_space.hpp"

namespace corvanta::netcfg {

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& text) { return std::string(trim_white_space(text)); }

// Removes the whole run at the end, not just one: "example.com.." without its dots is
// "example.com".
std::string strip_trailing(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

// The match is exact, case included. Any other stored text, the empty one too, counts as no
// choice, and the mode is then derived from the configuration.
bool is_mode(const std::string& mode) {
  return mode == "coordinator" || mode == "custom" || mode == "ip";
}

// Paths travel as UTF-8 text; bytes that are not valid text become U+FFFD.
std::string path_text(const std::optional<fs::path>& path) {
  return path ? utf8_lossy(path->string()) : std::string();
}

}  // namespace

EffectiveNetworkSettings effective_network_settings(const ServerConfig& config,
                                                    const CorvantaSettings& settings) {
  // Trimming comes first so that a setting of white space alone counts as empty and falls back
  // like an unset one.
  const std::string network_mode = trimmed(settings.networkMode);
  const std::string coordinator_url = trimmed(settings.coordinatorUrl);
  const std::string direct_domain = trimmed(settings.directDomain);
  const std::string https_via = trimmed(settings.httpsVia);
  const std::string cert_file = trimmed(settings.tlsCertFile);
  const std::string key_file = trimmed(settings.tlsKeyFile);

  EffectiveNetworkSettings e;
  // A configured coordinator URL comes before a configured certificate when both are present.
  if (is_mode(network_mode))
    e.mode = network_mode;
  else if (config.coordinator_url)
    e.mode = "coordinator";
  else if (config.tls_cert)
    e.mode = "custom";
  else
    e.mode = "ip";

  // Outside this mode the URL stays unset. The built-in default is reached only when the mode was
  // stored explicitly, because a derived coordinator mode implies a configured URL.
  if (e.mode == "coordinator") {
    if (!coordinator_url.empty())
      e.coordinator_url = coordinator_url;
    else if (config.coordinator_url)
      e.coordinator_url = config.coordinator_url;
    else if (network_mode == "coordinator")
      e.coordinator_url = std::string(kDefaultCoordinatorUrl);
  }

  // A stored domain of dots alone would leave no zone for the host names;
  // the configuration's (never empty) one stays then.
  std::string domain = ascii_lower(strip_trailing(direct_domain, '.'));
  e.direct_domain = domain.empty() ? config.direct_domain : domain;

  // The configured certificate decides only when nothing is stored: a stored "proxy", or any text
  // other than "certs", gives "proxy" even with a certificate configured.
  if (https_via == "certs" || (https_via.empty() && config.tls_cert))
    e.https_via = "certs";
  else
    e.https_via = "proxy";

  if (e.mode == "custom" && e.https_via == "certs") {
    // Certificate and key fall back separately, so a stored certificate can be paired with the
    // configured key.
    e.tls_cert = cert_file.empty() ? config.tls_cert : std::optional<fs::path>(cert_file);
    e.tls_key = key_file.empty() ? config.tls_key : std::optional<fs::path>(key_file);
  }

  e.listen_port = settings.listenPort != 0 ? settings.listenPort : config.port;
  e.custom_url = strip_trailing(trimmed(settings.customUrl), '/');
  return e;
}

// Unset values are copied too, and so clear what the configuration had: in mode "ip" the result
// has no coordinator URL, certificate or key. A port of 0 leaves the configured one.
ServerConfig apply_network_settings(ServerConfig config, const EffectiveNetworkSettings& e) {
  config.coordinator_url = e.coordinator_url;
  config.direct_domain = e.direct_domain;
  config.tls_cert = e.tls_cert;
  config.tls_key = e.tls_key;
  if (e.listen_port != 0) config.port = e.listen_port;
  return config;
}

NetworkStatusDto network_status(const ServerConfig& config, const CorvantaSettings& settings,
                                std::uint16_t running_port) {
  EffectiveNetworkSettings e = effective_network_settings(config, settings);
  // A port of 0 on either side is not compared: running 8080 with 8443 set asks for a restart,
  // running 0 does not.
  bool port_changed = running_port != 0 && e.listen_port != 0 && running_port != e.listen_port;
  bool tls_changed = e.coordinator_url != config.coordinator_url ||
                     e.direct_domain != config.direct_domain || e.tls_cert != config.tls_cert ||
                     e.tls_key != config.tls_key;
  NetworkStatusDto s;
  s.mode = e.mode;
  // Outside coordinator mode this shows the default URL, although none is in use.
  s.coordinatorUrl = e.coordinator_url.value_or(std::string(kDefaultCoordinatorUrl));
  s.directDomain = e.direct_domain;
  s.customUrl = e.custom_url;
  s.httpsVia = e.https_via;
  s.tlsCertFile = path_text(e.tls_cert);
  s.tlsKeyFile = path_text(e.tls_key);
  s.runningPort = running_port;
  s.configuredPort = e.listen_port != 0 ? e.listen_port : running_port;
  s.restartRequired = port_changed || tls_changed;
  return s;
}

nlohmann::ordered_json to_json(const NetworkStatusDto& s) {
  // ordered_json keeps the order of insertion, so the keys are written out as listed here.
  nlohmann::ordered_json j;
  j["mode"] = s.mode;
  j["coordinatorUrl"] = s.coordinatorUrl;
  j["directDomain"] = s.directDomain;
  j["customUrl"] = s.customUrl;
  j["httpsVia"] = s.httpsVia;
  j["tlsCertFile"] = s.tlsCertFile;
  j["tlsKeyFile"] = s.tlsKeyFile;
  j["runningPort"] = s.runningPort;
  j["configuredPort"] = s.configuredPort;
  j["restartRequired"] = s.restartRequired;
  return j;
}

}  // namespace corvanta::netcfg
