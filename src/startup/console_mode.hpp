#pragma once
// Console mode: the server in the foreground until Ctrl-C (SIGINT/SIGTERM).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/server_config.hpp"
#include "lib/result.hpp"

namespace corvanta {

// The one banner line (without line break):
// "[corvanta 0.1.8] port=:<port> tls=<true|false> data=<dir>[ url=<first url>]".
std::string banner_line(std::uint16_t port, bool tls, const std::filesystem::path& data_dir,
                        const std::vector<std::string>& urls);

// Builds the async runtime and runs console mode on it to completion; an error
// text when the runtime cannot be built or the server cannot start.
Status<std::string> run_headless(const ServerConfig& config);

}  // namespace corvanta
