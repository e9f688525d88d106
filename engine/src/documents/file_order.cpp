/*
 * Lists a torrent's files in natural path order, where numbers inside names compare by value.
 * file_order collects the paths, sorts them with natural_path_less and returns the file indices,
 * so a position in the result is not itself a file index.
 */
#include "documents/file_order.hpp"

#include <algorithm>

namespace cv::engine {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares the digit runs at a[i..] and b[j..] by value; advances both.
int compare_numbers(std::string_view a, std::size_t& i, std::string_view b, std::size_t& j) {
  auto run = [](std::string_view s, std::size_t& k) {
    const std::size_t start = k;
    while (k < s.size() && is_digit(s[k])) ++k;
    std::string_view digits = s.substr(start, k - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
  };
  const auto x = run(a, i);
  const auto y = run(b, j);
  // With leading zeros gone, the longer run is the larger number, and equal lengths compare as
  // text. Nothing is converted, so runs of any length work, and 007 equals 7.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// For ep2 and ep10 the letters match, then the runs 2 and 10 decide, so ep2 comes first. A digit
// also precedes the end of the text, which puts ep1 before ep.
bool natural_path_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    const bool a_end = i == a.size(), b_end = j == b.size();
    const bool a_num = !a_end && is_digit(a[i]), b_num = !b_end && is_digit(b[j]);
    if (a_num && b_num) {
      const int c = compare_numbers(a, i, b, j);
      if (c != 0) return c < 0;
      continue;
    }
    if (a_num) return true;   // digits before the end or another byte
    if (b_num) return false;
    if (a_end || b_end) return a_end && !b_end;
    // Compared unsigned, so UTF-8 bytes above 127 sort after ASCII whether or not char is signed.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y;
    ++i;
    ++j;
  }
}

std::string torrent_file_path(const lt::file_storage& files, lt::file_index_t index) {
  return files.file_path(index, "");
}

std::vector<lt::file_index_t> file_order(const lt::torrent_info& info) {
  const lt::file_storage& fs = info.files();
  const bool skip_pads = fs.v2();
  struct Item {
    lt::file_index_t index;
    std::string path;
  };
  std::vector<Item> items;
  for (const lt::file_index_t i : fs.file_range()) {
    if (skip_pads && fs.pad_file_at(i)) continue;
    items.push_back({i, torrent_file_path(fs, i)});
  }
  // Paths such as ep01 and ep1 compare equal; the stable sort keeps them in the torrent's own
  // order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& x, const Item& y) { return natural_path_less(x.path, y.path); });
  std::vector<lt::file_index_t> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.index);
  return out;
}

}  // namespace cv::engine
