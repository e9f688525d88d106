/*
 * Shows the tray's popup menu and does the Windows work behind two of its entries: the autostart
 * value in the registry and the copy to the clipboard. The registry value itself is the autostart
 * state, so the check mark is read afresh each time the menu opens. Text arrives as UTF-8 and goes
 * through to_wide_z before it reaches a wide Windows call.
 */
#include "windows_tray/menu.hpp"

#include <cstring>

namespace corvanta::tray {

namespace {
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Corvanta";

bool open_run_key(REGSAM access, HKEY* key) {
  return RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, key) == ERROR_SUCCESS;
}

// GetModuleFileNameW cuts a path that does not fit and then returns the full buffer size, so n <
// size is the sign of a complete path. The buffer doubles from 260 up to 33280 characters; if that
// is still too small, or the call fails, the result is empty.
std::wstring executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}
}  // namespace

std::wstring to_wide_z(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The first call measures and the second converts. The length is given explicitly, so n counts
  // no terminating NUL. Text that cannot be measured gives an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;  // c_str() carries the terminating NUL
}

bool autostart_enabled() {
  HKEY key;
  if (!open_run_key(KEY_READ, &key)) return false;
  DWORD size = 0;
  // A null data pointer asks for the size alone, so the stored path is not compared with this
  // executable.
  bool found = RegQueryValueExW(key, kRunValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size != 0;
  RegCloseKey(key);
  return found;
}

void toggle_autostart() {
  std::wstring exe = executable_path();
  if (exe.empty()) return;
  bool enabled = autostart_enabled();
  HKEY key;
  if (!open_run_key(KEY_WRITE, &key)) return;
  if (enabled) {
    RegDeleteValueW(key, kRunValue);
  } else {
    // The quotes keep a path with spaces together as one command.
    std::wstring quoted = L"\"" + exe + L"\"";
    // REG_SZ data is counted in bytes with its NUL: a 10-character path is 12 with quotes and 13
    // with the NUL, so 26 bytes.
    auto bytes = static_cast<DWORD>((quoted.size() + 1) * sizeof(wchar_t));
    RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(quoted.c_str()), bytes);
  }
  RegCloseKey(key);
}

void copy_to_clipboard(HWND window, const std::string& text) {
  std::wstring wide = to_wide_z(text);
  std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  // SetClipboardData requires a moveable block. Until it succeeds the block belongs to this
  // function, so the failure paths free it.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return;
  void* p = GlobalLock(block);
  if (!p) {
    GlobalFree(block);
    return;
  }
  std::memcpy(p, wide.c_str(), bytes);
  GlobalUnlock(block);
  if (!OpenClipboard(window)) {
    GlobalFree(block);
    return;
  }
  EmptyClipboard();
  // On success the clipboard owns the block.
  if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
  CloseClipboard();
}

void open_tray_menu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  UINT autostart = autostart_enabled() ? MF_CHECKED : MF_UNCHECKED;
  AppendMenuW(menu, MF_STRING, kOpenControlPanel, L"Open Control Panel");
  AppendMenuW(menu, MF_STRING, kCopyServerAddress, L"Copy Server Address");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | autostart, kStartWithWindows, L"Start with Windows");
  AppendMenuW(menu, MF_STRING, kOpenDataFolder, L"Open Data Folder");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kExit, L"Exit");
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close on a click elsewhere.
  SetForegroundWindow(window);
  TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
  // The usual companion of TrackPopupMenu on a tray icon: an empty message makes the window's
  // thread switch tasks, so that the next menu does not vanish at once.
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

}  // namespace corvanta::tray
