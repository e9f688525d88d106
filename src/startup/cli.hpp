#pragma once
// The command line: version flags, console mode flags, nothing else.
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

struct CliChoice {
  enum class Action { print_version, unknown_flag, console, tray };
  Action action = Action::tray;
  std::string unknown;  // the offending argument for unknown_flag
};

// Examines the arguments (program name already skipped) left to right; the
// first version flag or unknown argument decides at once.
CliChoice parse_cli(const std::vector<std::string_view>& args);

// "[corvanta] unknown CLI flag: " + argument.
std::string unknown_flag_line(std::string_view argument);

}  // namespace corvanta
