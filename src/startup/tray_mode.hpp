#pragma once
// Tray mode: the server behind a notification-area icon (Windows only).
#include "config/server_config.hpp"
#include "lib/result.hpp"

namespace corvanta {

// Runs tray mode until Exit; an error text when it cannot run.
Status<std::string> run_tray_mode(const ServerConfig& config);

}  // namespace corvanta
