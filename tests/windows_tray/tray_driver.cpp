// Drives the tray shell under wine with a stand-in server body, and checks
// the owner-only files of the platform layer. One case a run:
// tray_driver.exe <case>; prints "ok <case>" and exits 0, or prints the
// failed check and exits 1.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "owner_only_cases.hpp"
#include "windows_tray/tray_link.hpp"
#include "windows_tray/windows_tray.hpp"

using namespace corvanta::tray;

namespace {

int failures = 0;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::printf("check failed at line %d: %s\n", __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)


// What the shell asked of the desktop.
struct Recorder {
  std::mutex mu;
  std::vector<std::wstring> opened;
  std::wstring error_text, error_caption;
  int icon_adds = 0, icon_removes = 0;
  TrayHooks hooks() {
    TrayHooks h;
    h.shell_open = [this](const std::wstring& t) {
      std::lock_guard l(mu);
      opened.push_back(t);
    };
    h.show_error = [this](const std::wstring& t, const std::wstring& c) {
      std::lock_guard l(mu);
      error_text = t;
      error_caption = c;
    };
    h.icon_changed = [this](IconOp op) {
      std::lock_guard l(mu);
      (op == IconOp::add ? icon_adds : icon_removes)++;
    };
    return h;
  }
};

// A stand-in server: ready on a port with a URL list the test can change,
// then waits for the stop signal (or ignores it, when stuck).
struct StandInServer {
  std::mutex mu;
  std::vector<std::string> urls;
  std::atomic<bool> stopped{false}, finished{false};
  bool stuck = false;
  ServerThreadBody body(std::uint16_t port) {
    return [this, port](ReadinessSender ready, StopReceiver stop) {
      ready.send(ServerReady{port, [this] {
                               std::lock_guard l(mu);
                               return urls;
                             }});
      stop.wait();
      stopped = true;
      if (stuck) Sleep(INFINITE);
      finished = true;
    };
  }
};

// Polls cond (under no lock of its own) for up to 10 s.
template <class Cond>
bool wait_for(Cond cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    Sleep(10);
  }
  return false;
}

HWND find_tray_window() {
  for (int i = 0; i < 1000; ++i) {
    if (HWND w = FindWindowW(L"CorvantaTrayWindow", L"Corvanta")) return w;
    Sleep(10);
  }
  return nullptr;
}

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring run_value() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<no key>";
  wchar_t data[1024];
  DWORD size = sizeof(data), type = 0;
  LONG rc = RegQueryValueExW(key, L"Corvanta", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return L"<none>";
  if (type != REG_SZ || size < sizeof(wchar_t) || data[size / sizeof(wchar_t) - 1] != 0) return L"<bad>";
  return data;
}

std::wstring clipboard_text() {
  std::wstring out = L"<empty>";
  for (int i = 0; i < 100 && !OpenClipboard(nullptr); ++i) Sleep(10);
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = p;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

void set_urls(StandInServer& s, std::vector<std::string> urls) {
  std::lock_guard l(s.mu);
  s.urls = std::move(urls);
}

// Runs the shell on a thread of its own with the stand-in server and finds
// its window; none (the thread left detached) when the window never came.
HWND start_shell(std::thread& shell, std::optional<std::string>& error, StandInServer& server, Recorder& rec) {
  shell = std::thread([&] { error = run_tray({8123, "C:\\data"}, server.body(8124), rec.hooks()); });
  HWND w = find_tray_window();
  CHECK(w != nullptr);
  if (!w) shell.detach();
  return w;
}

int second_instance() {
  HANDLE running = CreateMutexW(nullptr, FALSE, L"Local\\CorvantaServerSingleton");
  CHECK(running != nullptr);
  Recorder rec;
  bool body_ran = false;
  auto error = run_tray({8123, "C:\\data"}, [&](ReadinessSender, StopReceiver) { body_ran = true; }, rec.hooks());
  CHECK(!error);
  CHECK(!body_ran);
  CHECK(rec.opened.size() == 1 && rec.opened[0] == L"http://127.0.0.1:8123/");
  return 0;
}

int start_failure() {
  Recorder rec;
  auto error = run_tray(
      {8123, "C:\\data"},
      [](ReadinessSender ready, StopReceiver) { ready.send(ServerFailed{"bind 127.0.0.1:8123: address in use"}); },
      rec.hooks());
  CHECK(error && *error == "bind 127.0.0.1:8123: address in use");
  CHECK(rec.error_text == L"Corvanta failed to start on port 8123:\nbind 127.0.0.1:8123: address in use");
  CHECK(rec.error_caption == L"Corvanta");
  CHECK(rec.icon_adds == 0);
  return 0;
}

int thread_exit() {
  Recorder rec;
  auto error = run_tray({8123, "C:\\data"}, [](ReadinessSender, StopReceiver) {}, rec.hooks());
  CHECK(error && *error == "server thread exited unexpectedly");
  CHECK(rec.error_text == L"Corvanta failed to start on port 8123:\nserver thread exited unexpectedly");
  return 0;
}

int menu() {
  Recorder rec;
  StandInServer server;
  set_urls(server, {"http://192.168.1.20:8124/", "https://node.example.net:8124/"});
  std::optional<std::string> error{"not returned"};
  std::thread shell;
  HWND w = start_shell(shell, error, server, rec);
  if (!w) return 1;
  CHECK(wait_for([&] {
    std::lock_guard l(rec.mu);
    return rec.icon_adds >= 1;
  }));
  // A Windows logon always has the Run key; a fresh wine prefix may not.
  HKEY key;
  RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  RegDeleteValueW(key, L"Corvanta");
  RegCloseKey(key);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);

  SendMessageW(w, WM_COMMAND, 1003, 0);
  CHECK(run_value() == L"\"" + std::wstring(exe) + L"\"");
  SendMessageW(w, WM_COMMAND, 1003, 0);
  CHECK(run_value() == L"<none>");

  SendMessageW(w, WM_COMMAND, 1002, 0);
  CHECK(clipboard_text() == L"https://node.example.net:8124/");
  set_urls(server, {"http://192.168.1.20:8124/"});
  SendMessageW(w, WM_COMMAND, 1002, 0);
  CHECK(clipboard_text() == L"http://192.168.1.20:8124/");
  set_urls(server, {});
  SendMessageW(w, WM_COMMAND, 1002, 0);
  CHECK(clipboard_text() == L"http://127.0.0.1:8124/");

  SendMessageW(w, WM_COMMAND, 1001, 0);
  SendMessageW(w, WM_COMMAND, 1004, 0);
  {
    std::lock_guard l(rec.mu);
    CHECK(rec.opened.size() == 2);
    if (rec.opened.size() == 2) {
      CHECK(rec.opened[0] == L"http://127.0.0.1:8124/");
      CHECK(rec.opened[1] == L"C:\\data");
    }
  }
  // wine's own tray may announce itself too: count only what our message adds.
  int adds_before = 0;
  {
    std::lock_guard l(rec.mu);
    adds_before = rec.icon_adds;
  }
  SendMessageW(w, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  {
    std::lock_guard l(rec.mu);
    CHECK(rec.icon_adds > adds_before);
  }
  CHECK(!server.stopped);
  PostMessageW(w, WM_COMMAND, 1005, 0);
  shell.join();
  CHECK(!error);
  CHECK(server.stopped && server.finished);
  CHECK(rec.icon_removes >= 1);
  CHECK(FindWindowW(L"CorvantaTrayWindow", L"Corvanta") == nullptr);
  return 0;
}

int end_session() {
  Recorder rec;
  StandInServer server;
  std::optional<std::string> error{"not returned"};
  std::thread shell;
  HWND w = start_shell(shell, error, server, rec);
  if (!w) return 1;
  CHECK(SendMessageW(w, WM_QUERYENDSESSION, 0, 0) == 1);
  CHECK(!server.stopped);
  SendMessageW(w, WM_ENDSESSION, 0, 0);  // the session goes on
  CHECK(!server.stopped);
  SendMessageW(w, WM_ENDSESSION, 1, 0);
  // Stopped and joined before the window went.
  CHECK(server.stopped && server.finished);
  shell.join();
  CHECK(!error);
  CHECK(rec.icon_removes >= 1);
  return 0;
}

int stuck_server() {
  Recorder rec;
  StandInServer server;
  server.stuck = true;
  std::optional<std::string> error{"not returned"};
  std::thread shell;
  HWND w = start_shell(shell, error, server, rec);
  if (!w) return 1;
  auto asked = std::chrono::steady_clock::now();
  PostMessageW(w, WM_COMMAND, 1005, 0);
  shell.join();
  auto waited = std::chrono::steady_clock::now() - asked;
  CHECK(!error);
  CHECK(server.stopped && !server.finished);
  // The join gives up after its limit instead of hanging with the server.
  CHECK(waited >= std::chrono::seconds(14));
  std::printf("stuck server left after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (which == "second-instance") rc = second_instance();
  else if (which == "start-failure") rc = start_failure();
  else if (which == "thread-exit") rc = thread_exit();
  else if (which == "menu") rc = menu();
  else if (which == "end-session") rc = end_session();
  else if (which == "stuck-server") rc = stuck_server();
  else if (which == "owner-only-files") rc = owner_only_files();
  else if (which == "owner-only-folder") rc = owner_only_folder();
  else std::printf("unknown case '%s'\n", which.c_str());
  if (rc == 0 && failures == 0) {
    std::printf("ok %s\n", which.c_str());
    std::fflush(stdout);
    // A stuck stand-in thread is still running: end the process here.
    ExitProcess(0);
  }
  std::printf("FAIL %s\n", which.c_str());
  std::fflush(stdout);
  ExitProcess(1);
}
