/*
 * Checks how engine settings are built and changed. Defaults are overlaid by ENGINE_* variables in
 * config_from_env, then by a JSON document in parse_engine_config, which also fits sizes not set
 * explicitly to the memory total. Separately, apply_limits_patch takes JSON text and changes the
 * limits of a running engine through callbacks, which PatchProbe records here. The tests are
 * mostly tables of input and exact result or message, so a reworded error or a moved bound shows
 * up as a failure. An EngineEnvGuard comes before each read of the environment, because one
 * variable left over from another case would change the outcome.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/env.hpp"
#include "config/limits_patch.hpp"
#include "engine_env_guard.hpp"

namespace cv::engine {
namespace {

using testing::EngineEnvGuard;

// The _mb and _kb fields hold bytes despite their names: the document or the environment gives 64,
// the field holds 64 * kMiB. Rates, minutes and counts stay in the unit they were given in.
TEST(EngineConfig, DefaultsWithoutEnvironment) {
  EngineEnvGuard env;
  const auto c = config_from_env();
  ASSERT_TRUE(c.ok()) << c.error;
  // A good read carries code 200 and a failed one carries 1, as the error cases below check.
  EXPECT_EQ(c.code, 200);
  const Config& v = c.value;
  EXPECT_EQ(v.data, "/data");
  EXPECT_EQ(v.peer_listen, "0.0.0.0");
  EXPECT_EQ(v.peer_port, 6882);
  EXPECT_EQ(v.readahead_mb, 64 * kMiB);
  EXPECT_EQ(v.tail_mb, 8 * kMiB);
  EXPECT_EQ(v.head_keep_mb, 32 * kMiB);
  EXPECT_EQ(v.mem_per_torrent_mb, 256 * kMiB);
  EXPECT_EQ(v.mem_total_mb, 8192 * kMiB);
  EXPECT_EQ(v.idle_min, 30);
  EXPECT_EQ(v.upload_kbit, 5000);
  EXPECT_EQ(v.download_kbit, 0);
  EXPECT_EQ(v.conns_per_torrent, 100);
  EXPECT_EQ(v.dials_per_sec, 50);
  EXPECT_EQ(v.trackers_file, "/data/trackers.txt");
  EXPECT_EQ(v.deadline_mb, 16 * kMiB);
  EXPECT_EQ(v.tick_ms, 0);
  EXPECT_EQ(v.hash_threads, 2);
  EXPECT_EQ(v.connections, 4000);
  EXPECT_FALSE(v.utp);
  EXPECT_TRUE(v.utp_fallback);
  EXPECT_TRUE(v.dht);
  EXPECT_FALSE(v.enable_upnp);
  EXPECT_FALSE(v.enable_natpmp);
  EXPECT_TRUE(v.soft_keep_head);
  EXPECT_EQ(v.recv_buf_kb, 4 * kMiB);
  EXPECT_EQ(v.send_buf_kb, 1 * kMiB);
}

// Values differ from the defaults where a field is checked, apart from the DHT switch, so a
// variable that was ignored would show. ENGINE_DHT=2 shows that a switch takes a nonzero number as
// on, not just 1.
TEST(EngineConfig, EveryVariableIsRead) {
  EngineEnvGuard env;
  env.set("ENGINE_DATA", "/srv/e");
  env.set("ENGINE_PEER_PORT", "7000");
  env.set("ENGINE_READAHEAD_MB", "10");
  env.set("ENGINE_TAIL_MB", "3");
  env.set("ENGINE_HEAD_KEEP_MB", "5");
  env.set("ENGINE_MEM_MB", "100");
  env.set("ENGINE_MEM_TOTAL_MB", "2048");
  env.set("ENGINE_IDLE_MIN", "7");
  env.set("ENGINE_UPLOAD_KBIT", "0");
  env.set("ENGINE_CONNS_PER_TORRENT", "12");
  env.set("ENGINE_DIALS_PER_SEC", "9");
  env.set("ENGINE_TRACKERS_FILE", "/t.txt");
  env.set("ENGINE_DEADLINE_MB", "4");
  env.set("ENGINE_HASH_THREADS", "0");
  // This one, ENGINE_RESPONSIVE, ENGINE_LISTEN and ENGINE_STORAGE are checked only for being
  // accepted; no field is compared for them below.
  env.set("ENGINE_HTTP_THREADS", "4");
  env.set("ENGINE_CONNECTIONS", "300");
  env.set("ENGINE_UTP", "1");
  env.set("ENGINE_UTP_FALLBACK", "0");
  env.set("ENGINE_DHT", "2");
  env.set("ENGINE_SOFT_KEEP_HEAD", "0");
  env.set("ENGINE_RESPONSIVE", "1");
  env.set("ENGINE_LISTEN", "[::1]:8091");
  env.set("ENGINE_STORAGE", "memory");
  const auto c = config_from_env();
  ASSERT_TRUE(c.ok()) << c.error;
  const Config& v = c.value;
  EXPECT_EQ(v.data, "/srv/e");
  EXPECT_EQ(v.peer_port, 7000);
  EXPECT_EQ(v.readahead_mb, 10 * kMiB);
  EXPECT_EQ(v.tail_mb, 3 * kMiB);
  EXPECT_EQ(v.head_keep_mb, 5 * kMiB);
  EXPECT_EQ(v.mem_per_torrent_mb, 100 * kMiB);
  EXPECT_EQ(v.mem_total_mb, 2048 * kMiB);
  EXPECT_EQ(v.idle_min, 7);
  EXPECT_EQ(v.upload_kbit, 0);
  EXPECT_EQ(v.conns_per_torrent, 12);
  EXPECT_EQ(v.dials_per_sec, 9);
  EXPECT_EQ(v.trackers_file, "/t.txt");
  EXPECT_EQ(v.deadline_mb, 4 * kMiB);
  EXPECT_EQ(v.hash_threads, 1);  // below 1 becomes 1
  EXPECT_EQ(v.connections, 300);
  EXPECT_TRUE(v.utp);
  EXPECT_FALSE(v.utp_fallback);
  EXPECT_TRUE(v.dht);
  EXPECT_FALSE(v.soft_keep_head);
}

// The trackers file has its own default path, which is not built from the data directory. Moving
// one means setting the other as well.
TEST(EngineConfig, DataDirectoryDoesNotMoveTheTrackersFile) {
  EngineEnvGuard env;
  env.set("ENGINE_DATA", "/elsewhere");
  const auto c = config_from_env();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value.trackers_file, "/data/trackers.txt");
}

TEST(EngineConfig, EnvironmentErrors) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    std::string message;
  };
  // Variables that are not numbers are gathered into one message, separated by spaces, while a
  // range error names a single variable with its value and limit. Switches are read as numbers
  // too, so "true" and "on" are refused. A listen address needs a colon and a port from 1 to
  // 65535.
  const Case cases[] = {
      {{{"ENGINE_MEM_TOTAL_MB", "abc"}, {"ENGINE_DHT", "-1"}},
       "not a non-negative number: ENGINE_MEM_TOTAL_MB ENGINE_DHT"},
      {{{"ENGINE_DHT", "true"}}, "not a non-negative number: ENGINE_DHT"},
      {{{"ENGINE_PEER_PORT", "12 "}}, "not a non-negative number: ENGINE_PEER_PORT"},
      {{{"ENGINE_HTTP_THREADS", "x"}, {"ENGINE_RESPONSIVE", "on"}},
       "not a non-negative number: ENGINE_HTTP_THREADS ENGINE_RESPONSIVE"},
      {{{"ENGINE_LISTEN", "8091"}}, "ENGINE_LISTEN 8091: want host:port"},
      {{{"ENGINE_LISTEN", ":0"}}, "ENGINE_LISTEN :0: bad port"},
      {{{"ENGINE_LISTEN", "h:"}}, "ENGINE_LISTEN h:: bad port"},
      {{{"ENGINE_LISTEN", "h:80x"}}, "ENGINE_LISTEN h:80x: bad port"},
      {{{"ENGINE_LISTEN", "h:65536"}}, "ENGINE_LISTEN h:65536: bad port"},
      {{{"ENGINE_STORAGE", "Memory"}},
       "ENGINE_STORAGE=Memory: engine keeps payload in memory only (set memory or unset it)"},
      // A bad storage mode is reported before bad numbers.
      {{{"ENGINE_STORAGE", "disk"}, {"ENGINE_DHT", "x"}},
       "ENGINE_STORAGE=disk: engine keeps payload in memory only (set memory or unset it)"},
      // Upper bounds: no huge thread pool, no overflowing sizes.
      {{{"ENGINE_HASH_THREADS", "1000000"}}, "ENGINE_HASH_THREADS=1000000: out of range (at most 64)"},
      {{{"ENGINE_MEM_TOTAL_MB", "9223372036854775807"}},
       "ENGINE_MEM_TOTAL_MB=9223372036854775807: out of range (at most 1048576)"},
      {{{"ENGINE_PEER_PORT", "70000"}}, "ENGINE_PEER_PORT=70000: out of range (at most 65535)"},
      {{{"ENGINE_DEADLINE_MB", "2048"}}, "ENGINE_DEADLINE_MB=2048: out of range (at most 1024)"},
      {{{"ENGINE_CONNECTIONS", "100001"}}, "ENGINE_CONNECTIONS=100001: out of range (at most 100000)"},
  };
  for (const auto& tc : cases) {
    // A new guard for each case keeps the variables of the previous one out; otherwise the first
    // case's bad ENGINE_MEM_TOTAL_MB would also appear in the second case's message.
    EngineEnvGuard env;
    for (const auto& [name, value] : tc.vars) env.set(name, value);
    const auto c = config_from_env();
    EXPECT_FALSE(c.ok()) << tc.message;
    EXPECT_EQ(c.code, 1) << tc.message;
    EXPECT_EQ(c.error, tc.message);
  }
}

TEST(EngineConfig, AcceptedEnvironmentForms) {
  // The lenient side of the same rules: blanks and a plus sign may come before a number, also in
  // the port of a listen address, and an empty ENGINE_STORAGE counts as unset. An IPv6 host in
  // brackets may contain colons. 1048576 and 64 are the largest values allowed for their
  // variables.
  const std::vector<std::pair<const char*, const char*>> good = {
      {"ENGINE_LISTEN", "[::1]:8091"}, {"ENGINE_LISTEN", "0.0.0.0: +80"},
      {"ENGINE_STORAGE", ""},          {"ENGINE_PEER_PORT", " +7"},
      {"ENGINE_MEM_TOTAL_MB", "1048576"}, {"ENGINE_HASH_THREADS", "64"},
  };
  for (const auto& [name, value] : good) {
    EngineEnvGuard env;
    env.set(name, value);
    const auto c = config_from_env();
    EXPECT_TRUE(c.ok()) << name << "=" << value << ": " << c.error;
  }
}

// Leading blanks and one sign are accepted, but anything after the digits makes the text no number
// at all. A value too large for 64 bits is held at INT64_MAX or INT64_MIN instead of failing, so
// the caller's range check has to turn it away.
TEST(EngineEnv, IntegerReader) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0}, {"-12", -12}, {"+5", 5}, {" \t42", 42}, {"42 ", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"1e3", std::nullopt}, {"true", std::nullopt},
      {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& tc : cases) EXPECT_EQ(parse_env_integer(tc.text), tc.value) << tc.text;
}

// One row of expected sizes. The total is in MiB, as written in the document; the other members
// are bytes, as Config stores them.
struct Derived {
  std::int64_t total_mb;
  std::int64_t head, tail, ahead, per_torrent, recv, send, deadline;  // bytes
};

TEST(EngineConfig, SizesDerivedFromTheTotal) {
  // At 768 MiB, head is a 32nd (24), tail a 128th (6) and read-ahead a 16th (48); from 1024 up
  // they stay at the defaults. At 128 they rest on lower bounds of 8, 4 and 32 MiB. At 64,
  // read-ahead is 26 MiB, half of the 52 left after 8 of head and 4 of tail. The per-torrent cap
  // is half the total, between 1 and 256 MiB. The deadline window is 16 MiB but no more than the
  // read-ahead, hence 6.5 MiB for a total of 16.
  const Derived cases[] = {
      {512, 16 * kMiB, 4 * kMiB, 32 * kMiB, 256 * kMiB, 4 * kMiB, kMiB, 16 * kMiB},
      {768, 24 * kMiB, 6 * kMiB, 48 * kMiB, 256 * kMiB, 4 * kMiB, kMiB, 16 * kMiB},
      {128, 8 * kMiB, 4 * kMiB, 32 * kMiB, 64 * kMiB, 512 * 1024, 256 * 1024, 16 * kMiB},
      {64, 8 * kMiB, 4 * kMiB, 27262976, 32 * kMiB, 512 * 1024, 256 * 1024, 16 * kMiB},
      {16, 2 * kMiB, 1 * kMiB, 6815744, 8 * kMiB, 512 * 1024, 256 * 1024, 6815744},
      {1, 131072, 65536, 425984, kMiB, 512 * 1024, 256 * 1024, 425984},
      {1024, 32 * kMiB, 8 * kMiB, 64 * kMiB, 256 * kMiB, 4 * kMiB, kMiB, 16 * kMiB},
      {4096, 32 * kMiB, 8 * kMiB, 64 * kMiB, 256 * kMiB, 4 * kMiB, kMiB, 16 * kMiB},
  };
  for (const auto& tc : cases) {
    EngineEnvGuard env;
    // The document is laid over a config that already holds the defaults, so the total is the only
    // explicit setting and the other sizes are free to follow it.
    auto c = config_from_env();
    ASSERT_TRUE(c.ok());
    std::string error;
    ASSERT_TRUE(parse_engine_config(nlohmann::json{{"mem_total_mb", tc.total_mb}}, c.value, error))
        << error;
    const Config& v = c.value;
    EXPECT_EQ(v.head_keep_mb, tc.head) << tc.total_mb;
    EXPECT_EQ(v.tail_mb, tc.tail) << tc.total_mb;
    EXPECT_EQ(v.readahead_mb, tc.ahead) << tc.total_mb;
    EXPECT_EQ(v.mem_per_torrent_mb, tc.per_torrent) << tc.total_mb;
    EXPECT_EQ(v.recv_buf_kb, tc.recv) << tc.total_mb;
    EXPECT_EQ(v.send_buf_kb, tc.send) << tc.total_mb;
    EXPECT_EQ(v.deadline_mb, tc.deadline) << tc.total_mb;
  }
}

// An explicit size wins over the derived one whether it came from the environment or the document.
// A total of 64 MiB alone would give a head of 8 MiB, yet the 40 set here stays. Only the tail,
// which nobody set, follows the total and becomes 4 MiB.
TEST(EngineConfig, ExplicitSizesAreLeftAlone) {
  EngineEnvGuard env;
  env.set("ENGINE_HEAD_KEEP_MB", "40");
  auto c = config_from_env();
  ASSERT_TRUE(c.ok());
  std::string error;
  const auto doc = nlohmann::json::parse(
      R"({"mem_total_mb":64,"readahead_mb":20,"recv_buf_kb":64,"send_buf_kb":16,"deadline_mb":30})");
  ASSERT_TRUE(parse_engine_config(doc, c.value, error)) << error;
  EXPECT_EQ(c.value.head_keep_mb, 40 * kMiB);  // from the environment
  EXPECT_EQ(c.value.readahead_mb, 20 * kMiB);
  EXPECT_EQ(c.value.tail_mb, 4 * kMiB);
  EXPECT_EQ(c.value.recv_buf_kb, 64 * 1024);
  EXPECT_EQ(c.value.send_buf_kb, 16 * 1024);
  EXPECT_EQ(c.value.deadline_mb, 20 * kMiB);  // never above the read-ahead
}

TEST(EngineConfig, DocumentFieldsAreRead) {
  EngineEnvGuard env;
  auto c = config_from_env();
  ASSERT_TRUE(c.ok());
  std::string error;
  // Many values sit on the edge of their range, such as port 1, 64 hash threads, 100000
  // connections and a tick of 10, so tightening a bound by one breaks this test. An unknown key is
  // ignored whatever its type.
  const auto doc = nlohmann::json::parse(R"({
    "data":"/d","trackers_file":"/d/t","peer_listen":"127.0.0.1,::1","peer_port":1,
    "connections":100000,"conns_per_torrent":10000,"dials_per_sec":1,"hash_threads":64,
    "idle_min":0,"upload_kbit":100000000,"download_kbit":8,"tick_ms":10,
    "mem_total_mb":2048,"mem_per_torrent_mb":300,"deadline_mb":1024,"head_keep_mb":0,"tail_mb":0,
    "dht":false,"utp":true,"utp_fallback":false,"enable_upnp":true,"enable_natpmp":true,
    "soft_keep_head":false,"restore_records":true,"unknown":[1,2]})");
  ASSERT_TRUE(parse_engine_config(doc, c.value, error)) << error;
  const Config& v = c.value;
  EXPECT_EQ(v.data, "/d");
  EXPECT_EQ(v.trackers_file, "/d/t");
  EXPECT_EQ(v.peer_listen, "127.0.0.1,::1");
  EXPECT_EQ(v.peer_port, 1);
  EXPECT_EQ(v.connections, 100000);
  EXPECT_EQ(v.conns_per_torrent, 10000);
  EXPECT_EQ(v.dials_per_sec, 1);
  EXPECT_EQ(v.hash_threads, 64);
  EXPECT_EQ(v.idle_min, 0);
  EXPECT_EQ(v.upload_kbit, 100000000);
  EXPECT_EQ(v.download_kbit, 8);
  EXPECT_EQ(v.tick_ms, 10);
  EXPECT_EQ(v.mem_total_mb, 2048 * kMiB);
  EXPECT_EQ(v.mem_per_torrent_mb, 300 * kMiB);
  EXPECT_EQ(v.deadline_mb, 64 * kMiB);  // capped at the default read-ahead
  // An explicit 0 is a setting, not a missing value, so no derived size replaces it.
  EXPECT_EQ(v.head_keep_mb, 0);
  EXPECT_EQ(v.tail_mb, 0);
  EXPECT_FALSE(v.dht);
  EXPECT_TRUE(v.utp);
  EXPECT_FALSE(v.utp_fallback);
  EXPECT_TRUE(v.enable_upnp);
  EXPECT_TRUE(v.enable_natpmp);
  EXPECT_FALSE(v.soft_keep_head);
}

TEST(EngineConfig, DocumentErrors) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // Types are not converted: "30", null, true and 6.5 are no integers, and 1 is no boolean.
  // 18446744073709551615 is 2^64 - 1, which would turn into -1 if forced into a signed 64-bit
  // value, so it has to be caught before that.
  const Case cases[] = {
      {R"([1])", "config_json must be a JSON object"},
      {R"("x")", "config_json must be a JSON object"},
      {R"({"peer_port":0})", "config field peer_port invalid or out of range"},
      {R"({"peer_port":70000})", "config field peer_port invalid or out of range"},
      {R"({"tick_ms":5})", "config field tick_ms invalid or out of range"},
      {R"({"hash_threads":65})", "config field hash_threads invalid or out of range"},
      {R"({"deadline_mb":2048})", "config field deadline_mb invalid or out of range"},
      {R"({"mem_total_mb":6.5})", "config field mem_total_mb invalid or out of range"},
      {R"({"idle_min":"30"})", "config field idle_min invalid or out of range"},
      {R"({"connections":null})", "config field connections invalid or out of range"},
      {R"({"upload_kbit":true})", "config field upload_kbit invalid or out of range"},
      {R"({"recv_buf_kb":15})", "config field recv_buf_kb invalid or out of range"},
      {R"({"send_buf_kb":65537})", "config field send_buf_kb invalid or out of range"},
      {R"({"mem_total_mb":18446744073709551615})", "config field mem_total_mb invalid or out of range"},
      {R"({"dht":1})", "config field dht must be a boolean"},
      {R"({"soft_keep_head":"true"})", "config field soft_keep_head must be a boolean"},
      {R"({"data":5})", "config field data must be a string"},
      {R"({"peer_listen":null})", "config field peer_listen must be a string"},
      // The first bad key in reading order wins.
      {R"({"utp":0,"data":1})", "config field data must be a string"},
  };
  for (const auto& tc : cases) {
    EngineEnvGuard env;
    auto c = config_from_env();
    ASSERT_TRUE(c.ok());
    std::string error;
    // The text is parsed here, so these documents must be valid JSON; only their shape and values
    // are under test. apply_limits_patch below takes raw text and handles malformed JSON itself.
    EXPECT_FALSE(parse_engine_config(nlohmann::json::parse(tc.doc), c.value, error)) << tc.doc;
    EXPECT_EQ(error, tc.message);
  }
}

// Records what a patch does to the live limits.
struct PatchProbe {
  // Limits in force before the patch, in the order total, per torrent, read-ahead. Keys missing
  // from a patch take their values from here.
  MemoryLimits memory{8192 * kMiB, 256 * kMiB, 64 * kMiB};
  // Empty means the matching callback was not called, which is how the tests tell an untouched
  // limit from one set to its old value.
  std::optional<MemoryLimits> set_memory;
  std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> budget;
  std::optional<SessionLimits> session;
  std::optional<std::int32_t> idle, conns;

  // The callbacks hold a pointer to this probe, so it must stay in place and alive until the patch
  // has been applied.
  LimitsTargets targets() {
    LimitsTargets t;
    t.current_memory = [this] { return memory; };
    t.set_memory = [this](const MemoryLimits& m) { set_memory = m; };
    t.set_disk_budget = [this](std::int64_t a, std::int64_t b, std::int64_t c) { budget = {a, b, c}; };
    t.apply_session = [this](const SessionLimits& s) { session = s; };
    t.set_idle_min = [this](std::int32_t v) { idle = v; };
    t.set_conns_per_torrent = [this](std::int32_t v) { conns = v; };
    return t;
  }
};

TEST(LimitsPatch, MemoryClampsAndBudget) {
  {
    PatchProbe p;
    ASSERT_TRUE(apply_limits_patch(R"({"mem_total_mb":64,"mem_per_torrent_mb":128})", p.targets()).ok());
    ASSERT_TRUE(p.set_memory && p.budget);
    EXPECT_EQ(p.set_memory->total, 64 * kMiB);
    // The 128 MiB asked for is cut to the new total of 64.
    EXPECT_EQ(p.set_memory->per_torrent, 64 * kMiB);
    EXPECT_EQ(p.set_memory->readahead, 64 * kMiB);
    // The third number is the total plus room for data in flight: a sixth of 64 is under 11 MiB,
    // so the minimum of 16 applies and gives 80.
    EXPECT_EQ(*p.budget, std::make_tuple(64 * kMiB, 64 * kMiB, 80 * kMiB));  // 16 MiB at least in flight
    EXPECT_FALSE(p.session);
  }
  {
    PatchProbe p;
    ASSERT_TRUE(apply_limits_patch(R"({"mem_total_mb":2048})", p.targets()).ok());
    EXPECT_EQ(std::get<2>(*p.budget), 2048 * kMiB + 2048 * kMiB / 6);  // a sixth in flight
    EXPECT_EQ(p.set_memory->per_torrent, 256 * kMiB);
  }
  {
    PatchProbe p;
    p.memory = {100 * kMiB, 10 * kMiB, 1 * kMiB};
    ASSERT_TRUE(apply_limits_patch(R"({"readahead_mb":4})", p.targets()).ok());
    EXPECT_EQ(p.set_memory->total, 100 * kMiB);
    // The patch names only the read-ahead, but the per-torrent limit is bounded again as well: the
    // 10 MiB in force rises to the minimum of 32.
    EXPECT_EQ(p.set_memory->per_torrent, 32 * kMiB);
    EXPECT_EQ(p.set_memory->readahead, 4 * kMiB);
  }
}

TEST(LimitsPatch, SessionAndRegistryLimits) {
  PatchProbe p;
  ASSERT_TRUE(apply_limits_patch(
                  R"({"upload_kbit":0,"download_kbit":0,"connections":50,"idle_min":3,"conns_per_torrent":7})",
                  p.targets())
                  .ok());
  ASSERT_TRUE(p.session);
  // libtorrent reads a rate limit of 0 as unlimited. An upload of 0 must mean next to nothing, so
  // it becomes 1 byte per second, while a download of 0 is passed on as unlimited.
  EXPECT_EQ(p.session->upload_rate_limit, 1);
  EXPECT_EQ(p.session->download_rate_limit, 0);
  EXPECT_EQ(p.session->connections_limit, 50);
  EXPECT_EQ(p.idle, 3);
  EXPECT_EQ(p.conns, 7);
  EXPECT_FALSE(p.set_memory);

  PatchProbe q;
  ASSERT_TRUE(apply_limits_patch(R"({"upload_kbit":100000000,"download_kbit":8})", q.targets()).ok());
  // Kilobits become bytes by 1000 / 8, so 8 gives 1000. 100000000 would give 12500000000, more
  // than a 32-bit int holds, and is capped at its maximum.
  EXPECT_EQ(q.session->upload_rate_limit, 2147483647);
  EXPECT_EQ(q.session->download_rate_limit, 1000);
  // Only limits named in the patch are filled in; the connection limit stays empty.
  EXPECT_FALSE(q.session->connections_limit);
}

TEST(LimitsPatch, Errors) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // Bounds here are narrower than at startup for some keys: the document accepts a total of 1 MiB
  // and an idle time of 0, while a live patch refuses a total of 32 and an idle time of 0.
  const Case cases[] = {
      {"[]", "config_json must be a JSON object"},
      {"not json", "config_json must be a JSON object"},
      {R"({"mem_total_mb":32})", "invalid mem_total_mb"},
      {R"({"mem_per_torrent_mb":31})", "invalid mem_per_torrent_mb"},
      {R"({"readahead_mb":3})", "invalid readahead_mb"},
      {R"({"connections":0})", "invalid connections"},
      {R"({"upload_kbit":-1})", "invalid upload_kbit"},
      {R"({"download_kbit":100000001})", "invalid download_kbit"},
      {R"({"idle_min":0})", "invalid idle_min"},
      {R"({"conns_per_torrent":10001})", "invalid conns_per_torrent"},
  };
  for (const auto& tc : cases) {
    PatchProbe p;
    const auto r = apply_limits_patch(tc.doc, p.targets());
    EXPECT_FALSE(r.ok()) << tc.doc;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.error, tc.message);
    // The idle limit is left out of this check because it is applied as soon as it is read, before
    // later keys are validated.
    EXPECT_FALSE(p.set_memory || p.budget || p.session || p.conns) << tc.doc;
  }
  // A valid idle limit read before a bad key stays in force; nothing else does.
  PatchProbe p;
  // The connection limit of 5 is valid, but session limits are handed over only once the whole
  // patch has passed, so the bad last key holds it back.
  const auto r = apply_limits_patch(R"({"connections":5,"idle_min":9,"conns_per_torrent":0})", p.targets());
  EXPECT_EQ(r.error, "invalid conns_per_torrent");
  EXPECT_EQ(p.idle, 9);
  EXPECT_FALSE(p.session);
  EXPECT_FALSE(p.conns);
}

}  // namespace
}  // namespace cv::engine
