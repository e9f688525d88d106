#pragma once
// The data folder at start-up: made and checked for writing, and taken back
// when the start fails, so a failed first start leaves nothing behind.
#include <filesystem>
#include <string>

#include "lib/result.hpp"

namespace corvanta {

// Creates the folder when missing and makes (and removes) a file in it. The
// error starts "create DATA_DIR: " and names the folder and what to do.
Status<> prepare_data_dir(const std::filesystem::path& dir);

// Notes whether the data folder and the database exist now; remove_new takes
// back what did not: the whole folder when it is new, else a new database
// file with its journal files.
class NewDataFootprint {
 public:
  NewDataFootprint(std::filesystem::path data_dir, std::filesystem::path db_path);
  void remove_new() const;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path db_path_;
  bool dir_existed_;
  bool db_existed_;
};

}  // namespace corvanta
