/*
 * Proves at start-up that the data folder can be written, and undoes a failed first start. A
 * NewDataFootprint has to be built before prepare_data_dir or open_db runs, since what they create
 * would otherwise count as already there.
 */
#include "data_files/new_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvanta {

namespace fs = std::filesystem;

namespace {

std::string data_dir_error(const fs::path& dir, const std::string& reason) {
  return "create DATA_DIR: " + reason + " (data folder " + dir.string() +
         "; set DATA_DIR to a folder this user can write)";
}

// A dangling symlink counts as existing, because symlink_status looks at the link and not at its
// target.
bool exists_now(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

Status<> prepare_data_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(data_dir_error(dir, ec.message()));
  if (!fs::is_directory(dir, ec)) return err(data_dir_error(dir, "not a directory"));
  const fs::path probe = dir / (".write-check-" + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(data_dir_error(dir, std::strerror(errno)));
  ::close(fd);
  fs::remove(probe, ec);
  return ok_unit();
}

NewDataFootprint::NewDataFootprint(fs::path data_dir, fs::path db_path)
    : data_dir_(std::move(data_dir)),
      db_path_(std::move(db_path)),
      dir_existed_(exists_now(data_dir_)),
      db_existed_(exists_now(db_path_)) {}

void NewDataFootprint::remove_new() const {
  std::error_code ec;
  if (!dir_existed_) {
    fs::remove_all(data_dir_, ec);
    // With data_dir /srv/c, a new /srv/c/app.db went with the folder, while a new /var/app.db
    // still has to be removed below.
    if (db_existed_ || db_path_.parent_path() == data_dir_) return;
  }
  if (db_existed_) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path file = db_path_;
    file += suffix;
    fs::remove(file, ec);
  }
}

}  // namespace corvanta
