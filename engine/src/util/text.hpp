#pragma once
// Small text helpers shared by the engine's readers and writers.
#include <string>
#include <string_view>
#include <vector>

namespace cv::engine {

// Space, tab, LF, VT, FF, CR.
bool is_ascii_space(char c);
template <class Test>
std::string_view trim_with(std::string_view text, Test test) {
  while (!text.empty() && test(text.front())) text.remove_prefix(1);
  while (!text.empty() && test(text.back())) text.remove_suffix(1);
  return text;
}
std::string_view trim_space(std::string_view text);

std::string to_lower_ascii(std::string_view text);
std::vector<std::string> split_on(std::string_view text, char c);
bool ends_with(std::string_view text, std::string_view suffix);

// Keeps A-Z a-z 0-9 - . _ ~; a space becomes "+", any other byte "%XX".
std::string url_encode(std::string_view text);

// Appends each non-empty string of `list` not yet in `target`, in order.
void merge_unique(std::vector<std::string>& target, const std::vector<std::string>& list);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace cv::engine
