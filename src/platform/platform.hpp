#pragma once
// What the service takes from the operating system, behind one small layer so
// the rest of the code never asks Windows or Linux directly.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace corvanta::platform {

// Directory of the running executable; empty when it cannot be determined.
std::optional<std::filesystem::path> executable_dir();

// Total physical memory in bytes; empty when the query fails.
std::optional<std::uint64_t> total_physical_memory();

// Fills `out` from the operating system's random source. False when the
// source fails (the caller decides what that means; nothing is half-filled
// silently: on false the buffer content is unspecified).
bool os_random(std::span<std::uint8_t> out);

// The per-user data folder: LOCALAPPDATA where set and not empty; elsewhere
// than Windows, the XDG data home, else ~/.local/share. Empty when none.
std::optional<std::filesystem::path> per_user_data_folder();

// Restricts a file to its owner: mode 0600; on Windows a protected DACL that
// grants only the current user and SYSTEM, whatever the folder passes on.
// Returns false on failure.
bool set_owner_only(const std::filesystem::path& file);

// Creates the folder owner-only when it is missing (its parent must exist),
// else restricts it: mode 0700; on Windows the DACL above, inherited by what
// is created in it later (files already in it keep theirs).
bool make_owner_only_folder(const std::filesystem::path& dir);

// Creates `file` empty when nothing is there, owner-only from its creation,
// so that no other user can open it in between. True when it was created or
// already existed.
bool create_owner_only(const std::filesystem::path& file);

#ifdef _WIN32
// The owner-only security of a new file or folder, for CreateFileW and
// CreateDirectoryW: attributes() is a SECURITY_ATTRIBUTES*, null when the
// descriptor could not be built.
class OwnerOnlySecurity {
 public:
  explicit OwnerOnlySecurity(bool inherited_by_children = false);
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  void* attributes();
  void* descriptor() const { return descriptor_; }

 private:
  void* descriptor_ = nullptr;  // from LocalAlloc
  struct {
    unsigned long length;
    void* descriptor;
    int inherit;
  } attributes_{};
};
#endif

// Sets the C allocator up for a long-running server, before any thread
// starts (glibc; nothing elsewhere), and starts the thread that gives its
// free memory back every second: see platform.cpp for the numbers and why.
void tune_allocator();

// Reads an environment variable; empty optional when unset.
std::optional<std::string> env(const char* name);

}  // namespace corvanta::platform
