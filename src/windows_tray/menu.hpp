#pragma once
// The tray menu and the commands behind it. Windows only.
#include <windows.h>

#include <cstdint>
#include <string>

#include "windows_tray/tray_link.hpp"

namespace corvanta::tray {

enum MenuId : UINT {
  kOpenControlPanel = 1001,
  kCopyServerAddress = 1002,
  kStartWithWindows = 1003,
  kOpenDataFolder = 1004,
  kExit = 1005,
};

// NUL-terminated UTF-16 of UTF-8 text.
std::wstring to_wide_z(const std::string& text);

// Whether the Run value "Corvanta" exists with data.
bool autostart_enabled();
// Writes the quoted executable path as the Run value, or removes it.
void toggle_autostart();
// Puts text on the clipboard as CF_UNICODETEXT, owned by window.
void copy_to_clipboard(HWND window, const std::string& text);
// Builds the popup menu at the cursor and lets the user pick; the pick comes
// back to window as WM_COMMAND.
void open_tray_menu(HWND window);

}  // namespace corvanta::tray
