// Time of the strict JSON reader against body size, for bodies of many empty
// objects ({"x":[{},{},...]}) and for a plain body of one long string, from
// 64 KiB to 1 MiB: both columns grow in step with the size. For comparison,
// the library's callback parser with a key-set callback (the way repeated keys
// were once found), whose cost grows with the square of the objects; it runs
// only up to `callback_kib` (default 256).
//   json_bench [callback_kib]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/json_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string empty_objects(std::size_t bytes) {
  std::string text = "{\"x\":[{}";
  while (text.size() + 4 < bytes) text += ",{}";
  return text + "]}";
}

std::string plain(std::size_t bytes) { return "{\"x\":\"" + std::string(bytes - 8, 'a') + "\"}"; }

// The best of a few runs, in milliseconds.
double best_ms(const std::function<bool()>& run, int runs) {
  double best = 1e300;
  if (runs > 1) (void)run();  // warm the allocator
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "json_bench: a body did not read\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

bool callback_parse(const std::string& text) {
  std::vector<std::set<std::string>> open;
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty()) open.back().insert(parsed.get<std::string>());
    return true;
  };
  return !json::parse(text, cb, false).is_discarded();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t callback_kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::printf("%8s %10s %14s %12s %14s %12s %16s\n", "KiB", "objects", "strict ms", "ns/byte", "plain ms",
              "ns/byte", "callback ms");
  for (std::size_t kib : {64, 128, 256, 512, 1024}) {
    const std::size_t bytes = kib * 1024;
    const std::string objects = empty_objects(bytes);
    const std::string flat = plain(bytes);
    const double strict = best_ms([&] { return corvanta::read_strict_json(objects).ok(); }, 11);
    const double flat_ms = best_ms([&] { return corvanta::read_strict_json(flat).ok(); }, 11);
    char callback[32] = "-";
    if (kib <= callback_kib)
      std::snprintf(callback, sizeof callback, "%.1f", best_ms([&] { return callback_parse(objects); }, 1));
    std::printf("%8zu %10zu %14.2f %12.2f %14.2f %12.2f %16s\n", kib, (objects.size() - 8) / 3, strict,
                strict * 1e6 / static_cast<double>(bytes), flat_ms, flat_ms * 1e6 / static_cast<double>(bytes),
                callback);
  }
  return 0;
}
