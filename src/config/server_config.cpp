/*
 * Builds the server configuration from the environment, with defaults that depend on the machine.
 * Everything outside the process is reached through the functions in ConfigSources, so the loading
 * code itself does not touch the platform layer apart from looking for a marker file. Loading runs
 * top to bottom and returns at the first value it cannot accept, so a caller gets either a
 * complete configuration or one error text. Some steps use earlier results: the database path
 * builds on the data directory, and the proxy list on the proxy flag.
 */
#include "config/server_config.hpp"

#include <system_error>

#include "config/env_rules.hpp"
#include "platform/platform.hpp"

namespace corvanta {

using namespace config_detail;

namespace {

// Assigns the value of a fallible read, or returns its error from the caller.
#define CV_READ(target, expr)                  \
  do {                                         \
    auto r_ = (expr);                          \
    if (!r_) return err(std::move(r_).error()); \
    target = *r_;                              \
  } while (0)

std::optional<std::filesystem::path> optional_path(const EnvLookup& env, std::string_view name) {
  if (auto t = env_text(env, name)) return std::filesystem::path(*t);
  return std::nullopt;
}

}  // namespace

// Nothing is queried here: each source is a function that does its work when the loader calls it.
ConfigSources process_config_sources() {
  ConfigSources s;
  // A string_view need not end in a zero byte, so the name is copied into a string before its C
  // pointer is passed on.
  s.env = [](std::string_view name) { return platform::env(std::string(name).c_str()); };
  s.physical_memory_bytes = [] { return platform::total_physical_memory(); };
  s.executable_dir = [] { return platform::executable_dir(); };
  s.per_user_data_folder = [] { return platform::per_user_data_folder(); };
  s.current_dir = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    // The error_code overload reports a missing or unreadable directory without throwing.
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return p;
  };
  return s;
}

// A quarter of physical memory, kept between 256 and 1024 MiB, or 512 when the size is unknown.
// 1027 is the last size whose quarter still rounds down to 256; 2048 MiB gives 512, and from 4096
// MiB on the upper bound holds.
std::uint64_t default_mem_total_mb(std::optional<std::uint64_t> physical_bytes) {
  if (!physical_bytes) return 512;
  std::uint64_t mib = *physical_bytes >> 20;
  std::uint64_t mb = mib > 1027 ? mib / 4 : 256;
  return mb > 1024 ? 1024 : mb;
}

// Portable mode comes from the variable or from a marker file beside the executable, and puts the
// data there too. Otherwise the per-user folder is preferred, then the executable's directory,
// then the current one, and last a relative path.
std::filesystem::path default_data_dir(const ConfigSources& sources) {
  std::optional<std::filesystem::path> exe_dir = sources.executable_dir();
  // Compared untrimmed on purpose: only the exact value counts.
  bool portable = sources.env("CORVANTA_PORTABLE") == std::optional<std::string>("1");
  if (!portable && exe_dir) {
    std::error_code ec;
    // With an error code given, a failed lookup counts as "no marker" and does not throw.
    portable = std::filesystem::is_regular_file(*exe_dir / ".portable", ec);
  }
  if (portable && exe_dir) return *exe_dir / "data";
  // Portable mode with an unknown executable directory skips the per-user folder and falls through
  // to the current directory.
  if (!portable) {
    if (auto folder = sources.per_user_data_folder(); folder && !folder->empty())
      return *folder / "Corvanta";
  }
  if (exe_dir) return *exe_dir / "data";
  if (auto cwd = sources.current_dir()) return *cwd / "data";
  return std::filesystem::path("data");
}

Result<ServerConfig, std::string> load_server_config(const ConfigSources& sources) {
  const EnvLookup& env = sources.env;
  ServerConfig c;
  if (auto h = env_text(env, "HOST")) c.host = *h;
  CV_READ(c.port, env_port(env, "PORT", 8090));

  auto dir = env_text(env, "DATA_DIR");
  // The second name is read only if the first is unset or blank; the storage mode below follows
  // the same pattern.
  if (!dir) dir = env_text(env, "CORVANTA_DATA_DIR");
  c.data_dir = dir ? std::filesystem::path(*dir) : default_data_dir(sources);
  auto db = env_text(env, "DB_PATH");
  // Needs c.data_dir to be settled first. An explicit DB_PATH is used as given, independent of the
  // data directory.
  c.db_path = db ? std::filesystem::path(*db) : c.data_dir / "corvanta.sqlite";

  auto mode = env_text(env, "ENGINE_STORAGE_MODE");
  if (!mode) mode = env_text(env, "ENGINE_STORAGE");
  // The comparison is exact, so "Memory" is refused too. Failing here keeps a setting that asks
  // for other storage from being silently ignored.
  if (mode && *mode != "memory")
    return err("ENGINE_STORAGE_MODE=" + *mode + " is unsupported; only 'memory' is allowed");
  c.storage_mode = StorageMode::memory;

  if (auto mem = env_text(env, "ENGINE_MEM_TOTAL_MB")) {
    auto v = parse_u64_digits(*mem);
    if (!v || *v == 0) return err("invalid ENGINE_MEM_TOTAL_MB: " + *mem);
    c.mem_total_mb = *v;
  } else {
    // Physical memory is asked for only when no explicit size is set, and the 1024 MiB bound
    // applies only to this default.
    c.mem_total_mb = default_mem_total_mb(sources.physical_memory_bytes());
  }

  CV_READ(c.peer_port, env_port(env, "ENGINE_PEER_PORT", 6882));
  CV_READ(c.tick_ms, env_u64_in_range(env, "ENGINE_TICK_MS", 100, 10, 5000));
  CV_READ(c.dials_per_sec, env_u64_in_range(env, "ENGINE_DIALS_PER_SEC", 100, 1, 10000));
  CV_READ(c.deadline_mb, env_u64_in_range(env, "ENGINE_DEADLINE_MB", 16, 1, 1024));

  c.ffmpeg_dir = optional_path(env, "CORVANTA_FFMPEG_DIR");
  if (auto hosts = env_text(env, "CORVANTA_ALLOWED_HOSTS")) c.allowed_hosts = split_host_list(*hosts);
  c.trust_proxy = env_flag(env, "TRUST_PROXY");
  if (auto proxies = env_text(env, "TRUST_PROXY"); proxies && !c.trust_proxy) {
    auto list = parse_proxy_list(*proxies);
    if (!list) return err(std::move(list).error());
    c.trust_proxy = !list->empty();
    c.trusted_proxies = std::move(*list);
  }
  c.tls_cert = optional_path(env, "CORVANTA_TLS_CERT");
  c.tls_key = optional_path(env, "CORVANTA_TLS_KEY");
  c.coordinator_url = coordinator_url_from_env(env_text(env, "DIRECT_TLS_COORDINATOR_URL"));
  c.direct_domain = direct_domain_from_env(env_text(env, "DIRECT_TLS_DOMAIN"));

  if (auto ip = env_text(env, "CORVANTA_PUBLIC_IP")) {
    c.public_ip = parse_ip_address(*ip);
    // A value that is set but does not parse stops the load, so a typing error is not mistaken for
    // an unset address.
    if (!c.public_ip) return err("invalid CORVANTA_PUBLIC_IP: " + *ip);
  }

  if (auto urls = env_text(env, "CORVANTA_BEACON_URL")) c.beacon_urls = split_url_list(*urls);
  CV_READ(c.beacon_interval_s, env_u64_in_range(env, "CORVANTA_BEACON_INTERVAL_S", 300, 1, 86400));
  CV_READ(c.pair_retry_s, env_u64_in_range(env, "CORVANTA_PAIR_RETRY_S", 30, 1, 600));
  c.user = env_text(env, "CORVANTA_USER");
  c.pass = env_text(env, "CORVANTA_PASS");
  c.pair_url = env_text(env, "CORVANTA_PAIR_URL");
  c.indexer_url = env_text(env, "CORVANTA_INDEXER_URL");
  c.indexer_key = env_text(env, "CORVANTA_INDEXER_KEY");
  return c;
}

#undef CV_READ

// The loader for normal use; the overload above takes other sources, so the same rules can run
// without the real environment.
Result<ServerConfig, std::string> load_server_config() {
  return load_server_config(process_config_sources());
}

}  // namespace corvanta
