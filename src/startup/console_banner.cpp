/*
 * Builds the banner text purely from the values passed in and prints nothing.
 */
#include "startup/console_mode.hpp"

#include "lib/version.hpp"

namespace corvanta {

std::string banner_line(std::uint16_t port, bool tls, const std::filesystem::path& data_dir,
                        const std::vector<std::string>& urls) {
  std::string line = "[" + std::string(kNameVersion) + "] port=:" + std::to_string(port) +
                     " tls=" + (tls ? "true" : "false") + " data=" + data_dir.string();
  // Only the first URL counts; if it is empty, later ones are not tried.
  if (!urls.empty() && !urls.front().empty()) line += " url=" + urls.front();
  return line;
}

}  // namespace corvanta
