/*
 * Ends a torrent's HLS sessions: take_hash hands over those of the trimmed hash, then their
 * workers are stopped one after another; a blank hash stops nothing.
 */
#include "app_state/hls_state.hpp"

#include "hls/worker.hpp"
#include "lib/white_space.hpp"

namespace corvanta::decoder {

boost::asio::awaitable<void> stop_torrent_hls_sessions(std::shared_ptr<HlsState> hls, std::string hash) {
  std::string wanted(trim_white_space(hash));
  if (wanted.empty()) co_return;
  for (auto& session : hls->registry->take_hash(wanted)) co_await media::stop_session_worker(session);
}

}  // namespace corvanta::decoder
