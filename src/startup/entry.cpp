/*
 * Carries the process from its arguments to an exit status. parse_cli decides first, then the
 * configuration is loaded, the CA bundle is prepared, and console or tray mode runs until it ends.
 * Failures are printed to stderr here, and a failed run mode also has its new data removed.
 */
#include "startup/entry.hpp"

#include <cstdio>
#include <string>

#include "config/server_config.hpp"
#include "data_files/ca_bundle.hpp"
#include "data_files/new_data.hpp"
#include "lib/version.hpp"
#include "startup/cli.hpp"
#include "startup/console_mode.hpp"
#include "startup/tray_mode.hpp"

namespace corvanta {

namespace {
void print_err_line(const std::string& text) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}
}  // namespace

int run_process(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CliChoice cli = parse_cli(args);

  switch (cli.action) {
    case CliChoice::Action::print_version:
      std::fputs((std::string(kNameVersion) + "\n").c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case CliChoice::Action::unknown_flag:
      print_err_line(unknown_flag_line(cli.unknown));
      return 2;
    // Both modes share the preparation below and part again after it. The version and unknown-flag
    // cases have already returned, so they work even when the configuration cannot be loaded.
    case CliChoice::Action::console:
    case CliChoice::Action::tray:
      break;
  }

  auto config = load_server_config();
  if (!config) {
    print_err_line("[corvanta] " + config.error());
    return 2;
  }

  // A start that fails takes back the data folder or database it made.
  const NewDataFootprint footprint(config->data_dir, config->db_path);
  // Outbound TLS clients created later find their trust anchors through SSL_CERT_FILE.
  if (auto bundle = ensure_ca_bundle(config->data_dir); !bundle)
    print_err_line("[corvanta] ca-bundle warning: " + bundle.error());

  if (cli.action == CliChoice::Action::console) {
    auto r = run_headless(*config);
    if (!r) {
      // Called only on failure; after a normal end the data stays for the next start.
      footprint.remove_new();
      print_err_line("[corvanta] startup failed: " + r.error());
      return 1;
    }
    return 0;
  }
  auto r = run_tray_mode(*config);
  if (!r) {
    footprint.remove_new();
    print_err_line("[corvanta] tray failed: " + r.error());
    return 1;
  }
  return 0;
}

}  // namespace corvanta
