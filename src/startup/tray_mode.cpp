#include "startup/tray_mode.hpp"

#ifdef _WIN32
#include "windows_tray/tray_server.hpp"
#include "windows_tray/windows_tray.hpp"
#endif

namespace corvanta {

Status<std::string> run_tray_mode(const ServerConfig& config) {
#ifdef _WIN32
  tray::TrayOptions options{config.port, config.data_dir.string()};
  auto body = [config](tray::ReadinessSender ready, tray::StopReceiver stop) {
    tray::tray_server_thread(config, std::move(ready), std::move(stop));
  };
  if (auto failure = tray::run_tray(options, std::move(body))) return err(std::move(*failure));
  return ok_unit();
#else
  // There is no notification area to live in: say so rather than guess.
  (void)config;
  return err(std::string("tray mode needs Windows; start with --headless or --console"));
#endif
}

}  // namespace corvanta
