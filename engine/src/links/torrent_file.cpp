#include "links/torrent_file.hpp"

#include "util/text.hpp"

namespace cv::engine {

Outcome<TorrentInfoPtr> load_torrent_bytes(std::string_view bytes) {
  using Result = Outcome<TorrentInfoPtr>;
  if (bytes.empty()) return Result::failure(kCodeBadInput, "not a torrent file: empty");
  lt::error_code ec;
  std::shared_ptr<lt::torrent_info> info;
  try {
    info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec,
        lt::from_span);
  } catch (const std::exception& e) {
    return Result::failure(kCodeBadInput, std::string("not a torrent file: ") + e.what());
  }
  if (ec) return Result::failure(kCodeBadInput, "not a torrent file: " + ec.message());
  if (!info->info_hashes().has_v1())
    return Result::failure(kCodeBadInput, "a BitTorrent v2-only torrent is not supported");
  return Result::success(std::move(info));
}

std::vector<std::string> torrent_trackers(const lt::torrent_info& info) {
  std::vector<std::string> urls;
  for (const auto& entry : info.trackers()) urls.push_back(entry.url);
  std::vector<std::string> out;
  merge_unique(out, urls);
  return out;
}

std::string bencode_string(std::string_view bytes) {
  return std::to_string(bytes.size()) + ":" + std::string(bytes);
}

std::string export_torrent_bytes(std::string_view info_section,
                                 const std::vector<std::string>& trackers) {
  std::string out = "d";
  if (!trackers.empty()) {
    out += bencode_string("announce") + bencode_string(trackers.front());
    out += bencode_string("announce-list") + "ll";
    for (const auto& t : trackers) out += bencode_string(t);
    out += "ee";
  }
  out += bencode_string("info");
  out.append(info_section);
  out += "e";
  return out;
}

}  // namespace cv::engine
