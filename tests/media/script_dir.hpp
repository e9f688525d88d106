#pragma once
// Stand-in programs for the child-process and ffprobe tests: small shell
// scripts in a scratch folder, run directly (the kernel reads their "#!"
// line; the code under test never starts a shell).
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace corvanta::testing {

class ScriptDir {
 public:
  ScriptDir() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("cv-scripts-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  // An executable script `name` with this body after "#!/bin/sh".
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

inline std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process no longer runs: gone, or a zombie left for its new parent.
inline bool not_running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto status = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!status) return true;
  auto close = status->rfind(')');
  return close != std::string::npos && close + 2 < status->size() && (*status)[close + 2] == 'Z';
}

}  // namespace corvanta::testing
