#include "startup/tray_mode.hpp"

namespace corvanta {

Status<std::string> run_tray_mode(const ServerConfig&) {
#ifdef _WIN32
  return err(std::string("the tray shell is not part of this build; start with --headless"));
#else
  // There is no notification area to live in: say so rather than guess.
  return err(std::string("tray mode needs Windows; start with --headless or --console"));
#endif
}

}  // namespace corvanta
