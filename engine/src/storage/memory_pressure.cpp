#include "storage/memory_pressure.hpp"

#include <map>
#include <mutex>

namespace cv::engine {
namespace {

struct Listeners {
  std::mutex mutex;  // held while calling: removal then waits for a call in progress
  std::map<std::uint64_t, PressureListener> by_id;
  std::uint64_t next_id = 1;
};

Listeners& listeners() {
  static Listeners* l = new Listeners;  // writes may come after static destruction began
  return *l;
}

}  // namespace

std::uint64_t add_pressure_listener(PressureListener listener) {
  auto& l = listeners();
  std::lock_guard lock(l.mutex);
  const std::uint64_t id = l.next_id++;
  l.by_id.emplace(id, std::move(listener));
  return id;
}

void remove_pressure_listener(std::uint64_t id) {
  auto& l = listeners();
  std::lock_guard lock(l.mutex);
  l.by_id.erase(id);
}

void signal_memory_pressure() {
  auto& l = listeners();
  std::lock_guard lock(l.mutex);
  for (const auto& [id, listener] : l.by_id) {
    try {
      listener();
    } catch (...) {
    }
  }
}

}  // namespace cv::engine
