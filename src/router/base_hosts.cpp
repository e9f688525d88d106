/*
 * Works out which host names stand for this server, without repeats and in first-seen order,
 * machine forms ahead of configured ones. The machine name is looked up apart and passed in, so a
 * caller can supply another one or none.
 */
#include "router/base_hosts.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "auth/host_check.hpp"
#include "lib/ip_text.hpp"
#include "lib/white_space.hpp"
#include "platform/platform.hpp"

namespace corvanta::router {

namespace {
void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}
}  // namespace

std::optional<std::string> machine_name() {
  std::ifstream in("/proc/sys/kernel/hostname", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.good() || in.eof()) {
      std::string s = text.str();
      if (is_valid_utf8(s)) return s;
    }
  }
  if (auto v = platform::env("COMPUTERNAME")) return v;
  return platform::env("HOSTNAME");
}

std::vector<std::string> base_allowed_hosts(const std::optional<std::string>& machine,
                                            const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  if (machine) {
    if (auto name = auth::normalize_host(*machine); name && !parse_ip_address(*name)) {
      std::string label = name->substr(0, name->find('.'));
      if (!label.empty() && label != "localhost") {
        // A name normalized to "box.lan" gives "box.lan", "box.local" and "box"; plain "box" gives
        // "box" and "box.local".
        push_unique(out, *name);
        push_unique(out, label + ".local");
        if (label != *name) push_unique(out, label);
      }
    }
  }
  // Entries that do not normalize are skipped without a word to the caller.
  for (const auto& entry : configured)
    if (auto h = auth::normalize_host(entry)) push_unique(out, *h);
  return out;
}

}  // namespace corvanta::router
