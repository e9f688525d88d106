#pragma once
// The body of the tray's server thread: the real server behind the tray's
// readiness channel and stop signal.
#include "config/server_config.hpp"
#include "windows_tray/tray_link.hpp"

namespace corvanta::tray {

// Builds a multi-threaded async runtime, starts the server on it, sends one
// readiness message, waits for the stop signal and shuts the server down.
void tray_server_thread(ServerConfig config, ReadinessSender ready, StopReceiver stop);

}  // namespace corvanta::tray
