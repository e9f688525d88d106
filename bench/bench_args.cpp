/*
 * Turns a comma-separated option value into integers, keeping their order and any duplicates.
 */
#include "bench_args.hpp"

#include <cstdlib>

namespace cv::bench {

std::vector<std::int64_t> number_list(const std::string& text) {
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // atoll reports no error: "12x" gives 12 and "abc" gives 0.
    if (!part.empty()) out.push_back(std::atoll(part.c_str()));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace cv::bench
