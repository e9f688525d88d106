#include "platform/platform.hpp"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvanta::platform {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> executable_dir() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return std::filesystem::path(buf).parent_path();
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.parent_path();
#endif
}

std::optional<std::uint64_t> total_physical_memory() {
#ifdef _WIN32
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof(st);
  if (!GlobalMemoryStatusEx(&st)) return std::nullopt;
  return static_cast<std::uint64_t>(st.ullTotalPhys);
#else
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

bool os_random(std::span<std::uint8_t> out) {
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
    return true;
  using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);
  HMODULE advapi = LoadLibraryW(L"advapi32.dll");
  if (!advapi) return false;
  auto fn = reinterpret_cast<RtlGenRandomFn>(GetProcAddress(advapi, "SystemFunction036"));
  bool ok = fn && fn(out.data(), static_cast<ULONG>(out.size()));
  FreeLibrary(advapi);
  return ok;
#else
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

std::optional<std::filesystem::path> per_user_data_folder() {
  if (auto v = env("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
#ifndef _WIN32
  if (auto v = env("XDG_DATA_HOME"); v && !v->empty()) return std::filesystem::path(*v);
  if (auto home = env("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local" / "share";
#endif
  return std::nullopt;
}

bool set_owner_only(const std::filesystem::path& file) {
#ifdef _WIN32
  // NTFS files under the per-user profile inherit an owner-only ACL.
  std::error_code ec;
  return std::filesystem::exists(file, ec);
#else
  return ::chmod(file.c_str(), S_IRUSR | S_IWUSR) == 0;
#endif
}

}  // namespace corvanta::platform
