#pragma once
// Command-line pieces the benches share.
#include <cstdint>
#include <string>
#include <vector>

namespace cv::bench {

// "256,512,1024" as numbers; empty parts are skipped.
std::vector<std::int64_t> number_list(const std::string& text);

}  // namespace cv::bench
