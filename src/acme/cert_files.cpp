/*
 * Replaces certificate and key files so that a reader sees the old content or the new, not a part
 * of it. write_file_atomic writes and syncs a temporary file beside the target, then renames it
 * over the target; a failure on the way removes the temporary file and names the step.
 * ensure_tls_dir restricts the folder, sweep_temporary_files clears what interrupted writes left,
 * and read_optional_file tells a missing file from an unreadable one. The system calls come in a
 * Windows and a POSIX form with the same contract.
 */
#include "acme/cert_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "lib/white_space.hpp"
#include "platform/platform.hpp"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvanta::acme {
namespace fs = std::filesystem;

namespace {

// Together with the process id this gives each write its own temporary name, also when threads
// write the same target at once.
std::atomic<unsigned long long> write_sequence{0};

std::string file_failure(std::string_view step, const fs::path& path, const std::string& why) {
  return std::string(step) + " " + path.string() + ": " + why;
}

unsigned long process_id() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// Used where another error is already being reported or cleanup is optional, so its own failure is
// dropped.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

#ifdef _WIN32
std::string last_error_text() { return std::system_category().message(static_cast<int>(GetLastError())); }

Status<> write_synced(const fs::path& tmp, std::string_view bytes, unsigned mode) {
  // A secret is owner-only from its creation; other files take the folder's ACL.
  platform::OwnerOnlySecurity owner_only;
  void* security = nullptr;
  // No permission bits for group or others means a secret: 0600 & 077 is 0, while 0644 & 077 is
  // 044.
  if ((mode & 077) == 0) {
    security = owner_only.attributes();
    if (!security) return err(file_failure("create", tmp, "owner-only security: " + last_error_text()));
  }
  // CREATE_NEW refuses an existing file. That file is not this call's own, so the failure below
  // leaves it in place.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, static_cast<SECURITY_ATTRIBUTES*>(security), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(file_failure("create", tmp, last_error_text()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so larger content goes out in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) {
      // Taken before the cleanup, whose own calls may replace the last error.
      auto why = last_error_text();
      CloseHandle(h);
      remove_quietly(tmp);
      return err(file_failure("write", tmp, why));
    }
    done += wrote;
  }
  // The bytes must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (!FlushFileBuffers(h)) {
    auto why = last_error_text();
    CloseHandle(h);
    remove_quietly(tmp);
    return err(file_failure("sync", tmp, why));
  }
  CloseHandle(h);
  return ok_unit();
}

Status<> rename_over(const fs::path& tmp, const fs::path& target) {
  if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ok_unit();
  return err(file_failure("rename", target, last_error_text()));
}
#else
std::string errno_text(int e) { return std::system_category().message(e); }

Status<> write_synced(const fs::path& tmp, std::string_view bytes, unsigned mode) {
  // O_EXCL refuses an existing file, so the descriptor belongs to a file made here and the cleanup
  // in fail removes nothing else.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return err(file_failure("create", tmp, errno_text(errno)));
  // The error number is passed by value, so it is read before close and remove can change errno.
  auto fail = [&](std::string_view step, int e) -> Status<> {
    ::close(fd);
    remove_quietly(tmp);
    return err(file_failure(step, tmp, errno_text(e)));
  };
  // The umask may have narrowed the mode; the file gets exactly the one asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("write", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked; the loop goes on from what was accepted.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  // close can still report a failed write. It does not go through fail, which would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    remove_quietly(tmp);
    return err(file_failure("write", tmp, errno_text(e)));
  }
  return ok_unit();
}

// Makes the rename itself survive a crash; best effort.
void sync_folder(const fs::path& folder) {
  // A target without a folder part lives in the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Status<> rename_over(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return err(file_failure("rename", target, errno_text(errno)));
  }
  sync_folder(target.parent_path());
  return ok_unit();
}
#endif

}  // namespace

fs::path temporary_path_for(const fs::path& target, unsigned long pid, unsigned long long sequence) {
  fs::path tmp = target;
  // Replaces the extension: cert.pem with pid 4321 and sequence 7 becomes cert.tmp.4321.7. Staying
  // in the target's folder keeps the rename within one file system. is_temporary_name must accept
  // the same form.
  tmp.replace_extension("tmp." + std::to_string(pid) + "." + std::to_string(sequence));
  return tmp;
}

Status<> write_file_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path folder = target.parent_path();
  // A bare file name has no parent, and there is nothing to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(file_failure("mkdir", folder, ec.message()));
  }
  const fs::path tmp = temporary_path_for(target, process_id(), write_sequence.fetch_add(1));
  // write_synced has already removed what it created when it fails, so only a failed rename needs
  // cleanup here.
  if (auto written = write_synced(tmp, bytes, mode); !written) return written;
  if (auto renamed = rename_over(tmp, target); !renamed) {
    remove_quietly(tmp);
    return renamed;
  }
  return ok_unit();
}

Status<> ensure_tls_dir(const fs::path& dir) {
  std::error_code ec;
#ifdef _WIN32
  // Owner-only from its creation, and passed on to whatever it holds.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return err(ec.message());
  if (!platform::make_owner_only_folder(dir)) return err("owner-only folder: " + last_error_text());
  // Secrets written before the folder was owner-only took its old ACL.
  for (const char* name : {kNodeSecretFile, kAccountKeyFile, kKeyFile}) {
    const fs::path file = dir / name;
    if (fs::exists(file, ec) && !platform::set_owner_only(file))
      return err("owner-only " + file.string() + ": " + last_error_text());
  }
#else
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  // Set explicitly because an existing folder keeps its old mode and the umask narrows that of a
  // new one.
  if (::chmod(dir.c_str(), static_cast<mode_t>(kTlsFolderMode)) != 0) return err(errno_text(errno));
#endif
  return ok_unit();
}

namespace {
// "<stem>.tmp.<digits>.<digits>"
bool is_temporary_name(const std::string& name) {
  const auto at = name.rfind(".tmp.");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(name).substr(at + 5);
  const auto dot = rest.find('.');
  // Both numbers need at least one digit, since all_of accepts empty text. "cert.tmp.12.7" passes;
  // "cert.tmp.12." and "cert.tmp.1.2.3" do not.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}
}  // namespace

// The process id in a name is not compared with running processes, so call this while no
// write_file_atomic is under way in the folder.
void sweep_temporary_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec so that one entry whose type cannot be read is skipped without ending the
    // loop.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (is_temporary_name(it->path().filename().string())) remove_quietly(it->path());
  }
}

Result<std::optional<std::string>> read_optional_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Comes before the test of ec, which may also be set for a missing file.
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>{};
  if (ec) return err(file_failure("read", path, ec.message()));
  // On POSIX systems opening a directory for reading can succeed, so it is refused by type.
  if (fs::is_directory(status)) return err(file_failure("read", path, "is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    // The file may vanish between the status call and the open; that too counts as missing.
    if (e == ENOENT) return std::optional<std::string>{};
    return err(file_failure("read", path, std::system_category().message(e)));
  }
  // An empty file yields an empty string, which differs from the empty optional for a missing one.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(file_failure("read", path, "read failed"));
  if (!is_valid_utf8(text)) return err(file_failure("read", path, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

}  // namespace corvanta::acme
