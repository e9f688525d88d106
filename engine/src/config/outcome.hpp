#pragma once
// The engine's result object: a value, an error text (empty on success) and a
// code (200 success, 400 bad input, 500 internal failure, 1 bad configuration).
#include <cstdint>
#include <string>
#include <utility>

namespace cv::engine {

inline constexpr std::int32_t kCodeOk = 200;
inline constexpr std::int32_t kCodeBadInput = 400;
inline constexpr std::int32_t kCodeInternal = 500;
inline constexpr std::int32_t kCodeBadConfig = 1;

template <class T>
struct Outcome {
  T value{};
  std::string error;
  std::int32_t code = kCodeOk;

  bool ok() const { return error.empty(); }

  static Outcome success(T v) { return Outcome{std::move(v), {}, kCodeOk}; }
  static Outcome failure(std::int32_t code, std::string text) {
    Outcome o;
    o.error = std::move(text);
    o.code = code;
    return o;
  }
};

}  // namespace cv::engine
