#include "storage/unhave.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "log.hpp"
#include "peers/peer_refresh.hpp"
#include "storage/v2_recheck.hpp"

namespace cv::engine {

std::size_t forget_threshold(const MemStorage& storage) {
  // A forget drops every connection, which cost a streaming reader about a
  // sixth of its rate when it came in the middle of a file. While readers
  // stream, evicted pieces stay had: the peer plugin tells peers they are
  // gone, refuses their requests, and fetches them again for a reader that
  // comes back (a recheck only when that refetch cannot make progress).
  if (storage.reader_count() > 0) return std::numeric_limits<std::size_t>::max();
  return 1;
}

bool forget_evicted(lt::torrent_handle handle, MemStorage& storage) {
  if (storage.stopping()) return false;
  if (!recheck_keeps_v2_consistent(handle, storage)) {
    engine_debug_log("evict: " + storage.files().name() + ": " + std::to_string(storage.unforgotten_count()) +
                     " evicted pieces stay had: their v2 hashes could still be verified");
    return false;
  }
  const std::vector<int> batch = storage.take_unforgotten();
  if (batch.empty()) return false;
  try {
    const lt::torrent_status st = handle.status(lt::status_flags_t{});
    if (st.state == lt::torrent_status::checking_files ||
        st.state == lt::torrent_status::checking_resume_data) {
      storage.restore_unforgotten(batch);
      return false;
    }
    std::vector<lt::peer_info> peers;
    handle.get_peer_info(peers);
    for (const auto& p : peers)
      if (p.flags & lt::peer_info::outgoing_connection) storage.known_peers().remember(p.ip, p.ip);
    // Forgotten pieces are not wanted again until a reader raises them;
    // their old priorities would fetch every one of them back.
    auto priorities = handle.get_piece_priorities();
    for (const int i : batch)
      if (i >= 0 && i < static_cast<int>(priorities.size()))
        priorities[static_cast<std::size_t>(i)] = lt::dont_download;
    // A recheck tells the trackers "stopped" and, once done, "started":
    // without trackers while it begins, they hear only the "started" (the
    // refresh's one ask for peers).
    const auto trackers = handle.trackers();
    if (!trackers.empty()) handle.replace_trackers({});
    handle.force_recheck();
    handle.prioritize_pieces(priorities);
    if (!trackers.empty()) handle.replace_trackers(trackers);
    storage.known_peers().take_refresh_turn(std::chrono::steady_clock::now(), std::chrono::seconds(0));
    const std::size_t redialled = refresh_peers(handle, storage.known_peers(), false);
    storage.bump_forget_generation();
    engine_debug_log("evict: " + storage.files().name() + ": forgot " + std::to_string(batch.size()) +
                     " evicted pieces, redialled " +
                     std::to_string(redialled) + " peers");
    return true;
  } catch (const std::exception& e) {
    engine_debug_log(std::string("evict: unhave on a torrent that left: ") + e.what());
    return false;
  }
}

}  // namespace cv::engine
