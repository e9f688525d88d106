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

// Restricts a file to its owner (read and write). Returns false on failure.
bool set_owner_only(const std::filesystem::path& file);

// Reads an environment variable; empty optional when unset.
std::optional<std::string> env(const char* name);

}  // namespace corvanta::platform
