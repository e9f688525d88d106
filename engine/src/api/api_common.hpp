#pragma once
// What every cv_engine_ function shares: the opaque handles, the out-pointer
// rules and the boundary that turns every exception into status 5.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "cv_engine.h"
#include "config/config.hpp"
#include "runtime/engine_runtime.hpp"
#include "stream/reader.hpp"

struct EngineHolder {
  cv::engine::ConfigPtr config;
  cv::engine::RuntimePtr runtime;
};

struct StreamHandle {
  cv::engine::ConfigPtr config;
  cv::engine::StopFlag stop_flag;
  std::shared_ptr<cv::engine::Reader> reader;
};

namespace cv::engine::api {

inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kInvalid = 1;
inline constexpr std::int32_t kNotHeld = 2;
inline constexpr std::int32_t kTimeout = 3;
inline constexpr std::int32_t kCancelled = 4;
inline constexpr std::int32_t kInternal = 5;
inline constexpr std::int32_t kNotReady = 6;
inline constexpr const char* kNotReadyText = "stream data not here yet";

// The longest a call waits for a torrent's metadata.
inline constexpr std::int64_t kWaitMaxMs = 90000;

inline constexpr const char* kInvalidArguments = "invalid arguments";
inline constexpr const char* kNotHeldText = "torrent not held";
inline constexpr const char* kUnknownException = "unknown exception in the engine";

// A malloc copy with a NUL, or null when it cannot be allocated.
char* copy_text(std::string_view text) noexcept;

template <class T>
void clear_out(T** out) noexcept {
  if (out) *out = nullptr;
}
template <class T>
void clear_out(T* out) noexcept {
  if (out) *out = 0;
}

inline std::int32_t fail(char** out_err, std::int32_t status, std::string_view text) noexcept {
  if (out_err) *out_err = copy_text(text);
  return status;
}

// Runs `body` (answering a status, writing out_err itself on failure) and
// turns any exception into status 5 with its text.
template <class Body>
std::int32_t guarded(char** out_err, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    if (out_err && *out_err) {
      std::free(*out_err);
      *out_err = nullptr;
    }
    return fail(out_err, kInternal, e.what());
  } catch (...) {
    if (out_err && *out_err) {
      std::free(*out_err);
      *out_err = nullptr;
    }
    return fail(out_err, kInternal, kUnknownException);
  }
}

inline EngineRuntime* runtime_of(EngineHolder* engine) noexcept {
  return engine ? engine->runtime.get() : nullptr;
}

// The caller's cancel byte, read atomically between waiting slices.
inline bool cancel_set(const std::uint8_t* flag) noexcept {
  if (flag == nullptr) return false;
  return std::atomic_ref<const std::uint8_t>(*flag).load(std::memory_order_relaxed) != 0;
}

}  // namespace cv::engine::api
