#pragma once
// Writes that find the payload budget full ask every running engine to run
// its eviction pass now rather than at its next tick: at a few hundred MB/s
// a second between passes would hold far more than the budget.
#include <cstdint>
#include <functional>

namespace cv::engine {

using PressureListener = std::function<void()>;

// Listeners must return quickly and never call back into the disk backend.
std::uint64_t add_pressure_listener(PressureListener listener);
// After it returns the listener is not running and will not be called again.
void remove_pressure_listener(std::uint64_t id);
void signal_memory_pressure();

}  // namespace cv::engine
