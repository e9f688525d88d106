#pragma once
// One torrent held by the registry. Shared; fields other than the atomics are
// read and written under the registry lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace cv::engine {

struct Entry {
  std::string hash;  // 40 lower-case hex digits of the v1 info-hash
  std::string title;
  std::int64_t added = 0;         // list order key and "timestamp", engine seconds
  std::int64_t record_added = 0;  // the "added" written to the record
  std::vector<std::string> trackers;
  lt::torrent_handle handle;
  std::shared_ptr<const lt::torrent_info> metadata;
  lt::torrent_status status;
  std::int64_t download_rate = 0;  // bytes per second, protocol included
  std::int64_t upload_rate = 0;
  std::uint32_t pieces_finished = 0;
  std::uint32_t hash_failures = 0;
  std::atomic<std::int64_t> last_touch{0};
  std::atomic<std::uint32_t> active_readers{0};
  bool is_private = false;
  std::int64_t created = 0;
  std::int64_t sample_download = -1;
  std::int64_t sample_upload = -1;
  std::chrono::steady_clock::time_point sample_time{};
  bool dropped = false;
  std::vector<lt::file_index_t> files;  // file_order of the metadata; empty without
};

using EntryPtr = std::shared_ptr<Entry>;

}  // namespace cv::engine
