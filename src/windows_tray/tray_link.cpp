/*
 * Holds the text rules of the tray that need no Windows call: which server address to offer, and
 * how a failed start is worded.
 */
#include "windows_tray/tray_link.hpp"

namespace corvanta::tray {

std::string control_panel_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::optional<std::string> first_url_with_prefix(const std::vector<std::string>& urls,
                                                 const std::string& prefix) {
  // The list order decides between several matches. A URL shorter than the prefix simply compares
  // unequal.
  for (const auto& url : urls)
    if (url.compare(0, prefix.size(), prefix) == 0) return url;
  return std::nullopt;
}

std::string address_to_copy(const std::vector<std::string>& urls, std::uint16_t port) {
  if (auto https = first_url_with_prefix(urls, "https://")) return *https;
  if (auto http = first_url_with_prefix(urls, "http://")) return *http;
  return control_panel_url(port);
}

std::string start_failure_text(std::uint16_t configured_port, const std::string& error) {
  return "Corvanta failed to start on port " + std::to_string(configured_port) + ":\n" + error;
}

}  // namespace corvanta::tray
