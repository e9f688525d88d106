#pragma once
// The base list of host names that name this server: the machine's name
// (and its ".local" and short forms), then the configured allowed hosts.
#include <optional>
#include <string>
#include <vector>

namespace corvanta::router {

// /proc/sys/kernel/hostname when readable, else COMPUTERNAME, else HOSTNAME.
std::optional<std::string> machine_name();

// Lower-case, without duplicates. A machine name that is an IP address,
// "localhost" or malformed adds nothing.
std::vector<std::string> base_allowed_hosts(const std::optional<std::string>& machine,
                                            const std::vector<std::string>& configured);

}  // namespace corvanta::router
