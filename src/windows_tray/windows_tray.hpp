#pragma once
// The tray shell: one server per user logon behind a notification-area icon.
// Windows only; the server itself is reached through ServerThreadBody.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "windows_tray/tray_link.hpp"

namespace corvanta::tray {

struct TrayOptions {
  std::uint16_t configured_port = 8090;  // PORT as configured, for the second instance and errors
  std::string data_dir;                  // "Open Data Folder"
};

enum class IconOp { add, remove };

// Where the shell meets the desktop. Empty members use the system: a test
// driver replaces what would block or leave the process (message box, shell).
struct TrayHooks {
  std::function<void(const std::wstring& target)> shell_open;
  std::function<void(const std::wstring& text, const std::wstring& caption)> show_error;
  std::function<void(IconOp)> icon_changed;  // told after each icon call
};

// Runs tray mode until Exit or the end of the session. None on a normal end
// (also when another instance already runs), else the error text.
std::optional<std::string> run_tray(const TrayOptions& options, ServerThreadBody body,
                                    TrayHooks hooks = {});

}  // namespace corvanta::tray
