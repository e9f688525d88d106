#pragma once
// Numbering of a torrent's files from 1 in natural path order, shared by the
// status document and stream opening.
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/torrent_info.hpp>

namespace cv::engine {

// Digit runs compare by value as a whole (ep1 < ep2 < ep10); other bytes in
// byte order; at a point where one path has digits and the other ends, the
// digits come first. A strict weak ordering: paths differing only in leading
// zeros are equivalent.
bool natural_path_less(std::string_view a, std::string_view b);

// The file's path inside the torrent as libtorrent builds it with an empty
// save path.
std::string torrent_file_path(const lt::file_storage& files, lt::file_index_t index);

// File indexes in natural path order; pad files are left out for metadata
// with a v2 part, kept for v1-only metadata.
std::vector<lt::file_index_t> file_order(const lt::torrent_info& info);

}  // namespace cv::engine
