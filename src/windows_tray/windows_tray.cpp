/*
 * Runs the tray program: it starts the server thread, waits for its readiness message, then serves
 * a hidden window whose messages drive the notification icon and its menu. TrayState belongs to
 * run_tray and reaches the window procedure through the window's user data. Exit and the end of
 * the session both remove the icon and signal the stop before the server thread is joined. The
 * stop sender and the thread sit in optionals that are emptied after use, so these steps may be
 * repeated.
 */
#include "windows_tray/windows_tray.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "windows_tray/menu.hpp"

namespace corvanta::tray {

namespace {

constexpr wchar_t kMutexName[] = L"Local\\CorvantaServerSingleton";
constexpr wchar_t kClassName[] = L"CorvantaTrayWindow";
constexpr wchar_t kTitle[] = L"Corvanta";
// Messages from WM_APP up are free for an application's own use.
constexpr UINT kIconCallback = WM_APP + 1;
constexpr auto kJoinLimit = std::chrono::seconds(15);
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the notification record of Windows Vista and later");

// The server thread, with a flag it raises when its body returns: a join
// waits at most kJoinLimit and then leaves the thread to end with the process.
class ServerThread {
 public:
  // The thread captures the shared flag and not this object. The object can thus be moved into
  // TrayState, and a detached thread can still set the flag after the object is gone.
  ServerThread(ServerThreadBody body, ReadinessSender ready, StopReceiver stop)
      : done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([body = std::move(body), ready = std::move(ready), stop = std::move(stop),
                           done = done_]() mutable {
      body(std::move(ready), std::move(stop));
      done->store(true);
    });
  }
  // std::thread has no timed join, so the flag is polled every 20 ms. Once it is set, the real
  // join returns almost at once.
  void join() {
    if (!thread_.joinable()) return;
    auto deadline = std::chrono::steady_clock::now() + kJoinLimit;
    while (!done_->load() && std::chrono::steady_clock::now() < deadline) Sleep(20);
    if (done_->load())
      thread_.join();
    else
      thread_.detach();
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

struct TrayState {
  std::optional<StopSender> stop;
  std::wstring data_dir;
  ServerUrlList urls;
  std::uint16_t port = 0;
  std::optional<ServerThread> server_thread;
  NOTIFYICONDATAW icon{};
  const TrayHooks* hooks = nullptr;
};

// The id is assigned by Windows at run time, so it cannot be a case label and is compared before
// the switch.
UINT taskbar_created_message() {
  static const UINT id = RegisterWindowMessageW(L"TaskbarCreated");
  return id;
}

void shell_open(const TrayHooks& hooks, const std::wstring& target) {
  if (hooks.shell_open) return hooks.shell_open(target);
  ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void show_error(const TrayHooks& hooks, const std::wstring& text) {
  if (hooks.show_error) return hooks.show_error(text, kTitle);
  MessageBoxW(nullptr, text.c_str(), kTitle, MB_ICONERROR);
}

void icon_call(TrayState& state, IconOp op) {
  Shell_NotifyIconW(op == IconOp::add ? NIM_ADD : NIM_DELETE, &state.icon);
  if (state.hooks->icon_changed) state.hooks->icon_changed(op);
}

void signal_server_stop(TrayState& state) {
  if (!state.stop) return;
  state.stop->send();
  state.stop.reset();
}

void join_server_thread(TrayState& state) {
  if (!state.server_thread) return;
  state.server_thread->join();
  state.server_thread.reset();
}

// Null until run_tray stores the pointer, which covers the messages sent during window creation,
// and null again after WM_DESTROY. Callers must check it.
TrayState* state_of(HWND window) {
  return reinterpret_cast<TrayState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void run_command(HWND window, TrayState& state, UINT id) {
  switch (id) {
    case kOpenControlPanel:
      shell_open(*state.hooks, to_wide_z(control_panel_url(state.port)));
      break;
    case kCopyServerAddress: {
      // The list is fetched at the click, so the copied address follows the server's current URLs.
      std::vector<std::string> urls = state.urls ? state.urls() : std::vector<std::string>{};
      copy_to_clipboard(window, address_to_copy(urls, state.port));
      break;
    }
    case kStartWithWindows:
      toggle_autostart();
      break;
    case kOpenDataFolder:
      shell_open(*state.hooks, state.data_dir);
      break;
    case kExit:
      // The join comes after the message loop.
      icon_call(state, IconOp::remove);
      signal_server_stop(state);
      // DestroyWindow sends WM_DESTROY before it returns and clears the user data. The state
      // reference stays valid, because run_tray still owns the object.
      DestroyWindow(window);
      PostQuitMessage(0);
      break;
    default:
      break;
  }
}

LRESULT CALLBACK tray_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TrayState* state = state_of(window);
  if (message == taskbar_created_message()) {
    // Explorer restarted: the icon is gone with it.
    if (state) icon_call(*state, IconOp::add);
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      // This agrees to the end of the session but stops nothing yet, since another program may
      // still refuse.
      return 1;
    case WM_ENDSESSION:
      // Zero means the session goes on after all, so the server keeps running.
      if (wparam == 0) return 0;
      if (state) {
        icon_call(*state, IconOp::remove);
        signal_server_stop(*state);
        // Windows may end the process once this message returns, so the join cannot wait for the
        // code after the message loop.
        join_server_thread(*state);
      }
      DestroyWindow(window);
      return 0;
    case WM_COMMAND:
      if (state) run_command(window, *state, LOWORD(wparam));
      return 0;
    case kIconCallback:
      // The icon's callback carries the mouse message in lparam.
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          open_tray_menu(window);
          break;
        case WM_LBUTTONDBLCLK:
          if (state) run_command(window, *state, kOpenControlPanel);
          break;
        default:
          break;
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HICON tray_icon() {
  // Resource 1 of the executable is preferred; the stock application icon stands in when it cannot
  // be loaded.
  HANDLE image = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE);
  if (image) return static_cast<HICON>(image);
  return LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace

std::optional<std::string> run_tray(const TrayOptions& options, ServerThreadBody body, TrayHooks hooks) {
  // Held for the life of the process: it marks the running instance.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  // GetLastError must be read straight after CreateMutexW, before another call can change it. A
  // second instance opens the control panel of the configured port and ends normally.
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    shell_open(hooks, to_wide_z(control_panel_url(options.configured_port)));
    return std::nullopt;
  }

  auto [ready_tx, ready_rx] = readiness_channel();
  auto [stop_tx, stop_rx] = stop_signal();
  ServerThread server(std::move(body), std::move(ready_tx), std::move(stop_rx));

  // This blocks until the server thread reports. If its body returns without a message, the
  // dropped sender closes the channel and the result is none.
  std::optional<Readiness> message = ready_rx.wait();
  const ServerReady* ready = message ? std::get_if<ServerReady>(&*message) : nullptr;
  if (!ready) {
    server.join();
    std::string error = message ? std::get<ServerFailed>(*message).error : "server thread exited unexpectedly";
    show_error(hooks, to_wide_z(start_failure_text(options.configured_port, error)));
    return error;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = tray_wnd_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClassName;
  RegisterClassW(&window_class);
  // The window has no size and is not shown; it exists to receive messages.
  HWND window = CreateWindowExW(0, kClassName, kTitle, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (!window) {
    // The server is already running here, so it must be stopped before the error is returned.
    stop_tx.send();
    server.join();
    return std::string("CreateWindowExW failed");
  }

  auto state = std::make_unique<TrayState>();
  state->stop.emplace(std::move(stop_tx));
  state->data_dir = to_wide_z(options.data_dir);
  state->urls = ready->urls;
  state->port = ready->port;
  state->server_thread.emplace(std::move(server));
  // hooks is a parameter of this function and outlives the message loop.
  state->hooks = &hooks;
  NOTIFYICONDATAW& icon = state->icon;
  icon.cbSize = sizeof(NOTIFYICONDATAW);
  icon.hWnd = window;
  icon.uID = 1;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = kIconCallback;
  icon.hIcon = tray_icon();
  lstrcpynW(icon.szTip, kTitle, static_cast<int>(std::size(icon.szTip)));
  // The state must be complete before it is attached, because the window procedure uses it from
  // here on.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
  icon_call(*state, IconOp::add);

  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  icon_call(*state, IconOp::remove);
  // After Exit the stop is already sent and this does nothing; the join below then does the
  // waiting.
  signal_server_stop(*state);
  join_server_thread(*state);
  return std::nullopt;
}

}  // namespace corvanta::tray
