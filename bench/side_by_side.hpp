#pragma once
// Figures of two or more server programs measured in turns on one machine:
// each figure's samples per program, summed up as the median, the least and
// the most, and the ratio of each program's median to the first one's.
#include <map>
#include <string>
#include <vector>

namespace cv::bench {

class SideBySide {
 public:
  explicit SideBySide(std::vector<std::string> programs) : programs_(std::move(programs)) {}
  // One sample of `figure` (figures print in the order first added).
  void add(const std::string& figure, std::size_t program, double value);
  // The summary table on standard output.
  void print() const;
  // The order of the programs in round `round` (0-based): first to last,
  // then last to first, so that a drift of the machine weighs on all alike.
  std::vector<std::size_t> order(int round) const;

 private:
  std::vector<std::string> programs_;
  std::vector<std::string> figures_;
  std::map<std::string, std::map<std::size_t, std::vector<double>>> samples_;
};

double median_of(std::vector<double> v);

}  // namespace cv::bench
