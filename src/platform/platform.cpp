#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <malloc.h>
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
  // Through void*: FARPROC and the real signature differ on purpose.
  auto fn = reinterpret_cast<RtlGenRandomFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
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

#ifdef _WIN32
namespace {

// "D:P(A;<inherit>;FA;;;<the user's SID>)(A;<inherit>;FA;;;SY)": full control
// for the process's user and SYSTEM, nobody else, nothing taken from the folder.
std::wstring owner_only_sddl(bool inherited_by_children) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring sddl;
  std::string buffer(size, '\0');
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
      const std::wstring inherit = inherited_by_children ? L"OICI" : L"";
      sddl = L"D:P(A;" + inherit + L";FA;;;" + sid + L")(A;" + inherit + L";FA;;;SY)";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return sddl;
}

HANDLE open_for_dacl(const std::filesystem::path& path) {
  // Backup semantics: a folder cannot be opened without them.
  return CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity(bool inherited_by_children) {
  const std::wstring sddl = owner_only_sddl(inherited_by_children);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!sddl.empty() &&
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    descriptor_ = sd;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_) LocalFree(descriptor_);
}

void* OwnerOnlySecurity::attributes() {
  static_assert(sizeof(attributes_) == sizeof(SECURITY_ATTRIBUTES));
  if (!descriptor_) return nullptr;
  attributes_.length = sizeof(SECURITY_ATTRIBUTES);
  attributes_.descriptor = descriptor_;
  attributes_.inherit = FALSE;
  return &attributes_;
}

namespace {

// Sets the descriptor as it is, through a handle. (Wine ignores a DACL given
// to SetSecurityInfo on a file; this form both honour.)
bool put_descriptor(const std::filesystem::path& path, const OwnerOnlySecurity& security) {
  if (!security.descriptor()) return false;
  HANDLE h = open_for_dacl(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  const BOOL ok = SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          security.descriptor());
  const DWORD why = GetLastError();
  CloseHandle(h);
  if (!ok) SetLastError(why);
  return ok != FALSE;
}

}  // namespace

bool set_owner_only(const std::filesystem::path& file) { return put_descriptor(file, OwnerOnlySecurity()); }

bool make_owner_only_folder(const std::filesystem::path& dir) {
  OwnerOnlySecurity security(true);
  auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(security.attributes());
  if (!attributes) return false;
  if (CreateDirectoryW(dir.c_str(), attributes)) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // Only the folder's own entries change: what it already holds is the
  // caller's to restrict.
  return put_descriptor(dir, security);
}

bool create_owner_only(const std::filesystem::path& file) {
  OwnerOnlySecurity security;
  auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(security.attributes());
  if (!attributes) return false;
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  return GetLastError() == ERROR_FILE_EXISTS;
}
#else
bool set_owner_only(const std::filesystem::path& file) {
  return ::chmod(file.c_str(), S_IRUSR | S_IWUSR) == 0;
}

bool make_owner_only_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) return false;
  return ::chmod(dir.c_str(), S_IRWXU) == 0;
}

bool create_owner_only(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    // The umask may have narrowed the mode, never widened it; exactly 0600.
    const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ::close(fd);
    return ok;
  }
  return errno == EEXIST;
}
#endif

void tune_allocator() {
#if defined(__GLIBC__)
  // Large buffers (request bodies, .torrent data, downloads, HLS segments)
  // get mappings of their own that go back to the system when freed. Left to
  // itself, glibc raises both thresholds after the first large free, and
  // every later large buffer then stays in some thread's arena for good once
  // freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Yet each heap keeps 8 MiB at its top: libtorrent reallocates a peer's
  // receive buffer (hundreds of KiB to a few MiB) on most socket reads, and
  // with nothing kept every one came as fresh zeroed pages, trimmed away
  // again a moment later (three times the CPU per streamed byte, half the
  // rate). Buffers larger than what the top holds are still mapped apart.
  mallopt(M_TOP_PAD, 8 * 1024 * 1024);
  // One heap a core: by default glibc allows eight a core, one more whenever
  // a thread finds the others busy, and under a mixed load the server's
  // hundred threads had made 64, each keeping its top pad and the holes its
  // frees left (about 105 MiB held with 10-15 MiB in use). Two heaps for all
  // made the request threads queue on their locks (small requests at 0.46x
  // nginx's rate, 0.78x with one a core).
  const unsigned cores = std::thread::hardware_concurrency();
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 64u)));
  // What the heaps hold free, tops and holes alike, goes back to the system
  // once a second: a busy heap's pad is then refilled at most once a second.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      malloc_trim(0);
    }
  }).detach();
#endif
}

}  // namespace corvanta::platform
