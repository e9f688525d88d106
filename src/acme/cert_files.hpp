#pragma once
// The files of the "tls" folder: each one is written through a fresh
// temporary file that is synced and then renamed over the target, so a
// reader sees the old content or the new, never a part.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace corvanta::acme {

inline constexpr unsigned kOwnerOnlyMode = 0600;
inline constexpr unsigned kPublicReadMode = 0644;
inline constexpr unsigned kTlsFolderMode = 0700;

inline constexpr const char* kCertFile = "cert.pem";
inline constexpr const char* kKeyFile = "key.pem";
inline constexpr const char* kAccountKeyFile = "account-key.pem";
inline constexpr const char* kRetryFile = "acme-retry";
inline constexpr const char* kNodeSecretFile = "node-secret";

// Creates missing parent folders, writes `bytes` to a new temporary file
// beside the target (exclusive create with `mode`), syncs it and renames it
// over the target. Errors: "mkdir <folder>: ...", "create <tmp>: ...",
// "write <tmp>: ...", "sync <tmp>: ...", "rename <target>: ..."; the
// temporary file is removed after a failed write, sync or rename. Blocking.
Status<> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                           unsigned mode);

// The temporary name of the n-th write of this process: the target's
// extension replaced by "tmp.<pid>.<n>".
std::filesystem::path temporary_path_for(const std::filesystem::path& target, unsigned long pid,
                                         unsigned long long sequence);

// The "tls" folder with its missing ancestors; the folder itself is made
// owner-only (0700), also when it existed with a wider mode. Error: the
// system's text. Blocking.
Status<> ensure_tls_dir(const std::filesystem::path& dir);

// Removes the temporary files ("<name>.tmp.<pid>.<n>") a write cut short
// left in `dir`; nothing else is touched. Blocking, never fails.
void sweep_temporary_files(const std::filesystem::path& dir);

// The whole file as UTF-8 text; none when it does not exist; "read <path>:
// <error>" on any other failure, invalid UTF-8 included. Blocking.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

}  // namespace corvanta::acme
