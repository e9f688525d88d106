/*
 * The constructor saves and unsets the variables; the destructor first drops whatever the test
 * left set, then restores the saved ones. The environment belongs to the whole process, so no
 * other thread should use it meanwhile.
 */
#pragma once
// Clears every ENGINE_* variable for one test and puts the old values back.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace cv::engine::testing {

class EngineEnvGuard {
 public:
  EngineEnvGuard() {
    // Names are gathered before any is unset, since unsetenv shifts the array being walked.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("ENGINE_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) {
      saved_[name] = std::getenv(name.c_str());
      ::unsetenv(name.c_str());
    }
  }
  ~EngineEnvGuard() {
    for (char** e = environ; *e != nullptr;) {
      const std::string entry = *e;
      if (entry.rfind("ENGINE_", 0) == 0) {
        ::unsetenv(entry.substr(0, entry.find('=')).c_str());
        e = environ;  // the array changed under us
      } else {
        ++e;
      }
    }
    // Variables the test added aren't in the map and stay unset.
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace cv::engine::testing
