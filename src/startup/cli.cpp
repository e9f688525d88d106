/*
 * Reduces the arguments to one CliChoice and words the complaint about an unknown one.
 */
#include "startup/cli.hpp"

namespace corvanta {

CliChoice parse_cli(const std::vector<std::string_view>& args) {
  CliChoice choice;
  for (std::string_view a : args) {
    if (a == "--version" || a == "-V" || a == "-v") {
      choice.action = CliChoice::Action::print_version;
      return choice;
    }
    if (a == "--headless" || a == "--console") {
      // Provisional, as later arguments are still examined: "--headless -v" prints the version,
      // and "--headless x" is an unknown flag.
      choice.action = CliChoice::Action::console;
      continue;
    }
    choice.action = CliChoice::Action::unknown_flag;
    choice.unknown = std::string(a);
    return choice;
  }
  return choice;
}

std::string unknown_flag_line(std::string_view argument) {
  return "[corvanta] unknown CLI flag: " + std::string(argument);
}

}  // namespace corvanta
