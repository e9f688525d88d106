/*
 * Gathers samples by figure name and program index, hands out the running order of each round, and
 * reduces the samples to medians and extremes when printing.
 */
#include "side_by_side.hpp"

#include <algorithm>
#include <cstdio>

namespace cv::bench {

// Sorts its own copy; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void SideBySide::add(const std::string& figure, std::size_t program, double value) {
  // Has to precede the insertion: operator[] creates the key, and the figure would then never be
  // listed for printing.
  if (!samples_.count(figure)) figures_.push_back(figure);
  samples_[figure][program].push_back(value);
}

std::vector<std::size_t> SideBySide::order(int round) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < programs_.size(); ++i) out.push_back(i);
  if (round % 2) std::reverse(out.begin(), out.end());
  return out;
}

void SideBySide::print() const {
  for (std::size_t p = 0; p < programs_.size(); ++p) std::printf("program %zu: %s\n", p, programs_[p].c_str());
  std::printf("%-32s %4s %4s %10s %10s %10s %8s\n", "figure", "prog", "n", "median", "least", "most",
              "vs 0");
  for (const auto& figure : figures_) {
    const auto& by_program = samples_.at(figure);
    // Stays 0 when program 0 has no samples, and the ratio then prints as 0.00 instead of dividing
    // by zero.
    const auto first = by_program.count(0) ? median_of(by_program.at(0)) : 0;
    for (const auto& [p, v] : by_program) {
      const double m = median_of(v);
      std::printf("%-32s %4zu %4zu %10.1f %10.1f %10.1f %8.2f\n", figure.c_str(), p, v.size(), m,
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                  first > 0 ? m / first : 0.0);
    }
  }
  std::fflush(stdout);
}

}  // namespace cv::bench
