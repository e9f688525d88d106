#pragma once
// The one reaper task of all HLS sessions: it clears the HLS work folder at
// start, removes sessions idle past the limit on every tick, and on the
// stop signal stops every session before it ends.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "async/cancel.hpp"
#include "hls/session.hpp"

namespace corvanta::media {

struct ReaperRecord {
  std::shared_ptr<HlsRegistry> registry;
  std::optional<std::filesystem::path> work_dir;
  Clock::duration idle_timeout = std::chrono::seconds(180);
  Clock::duration reap_interval = std::chrono::seconds(15);
  async::CancelToken stop;
  boost::asio::any_io_executor blocking;  // for the folder removal
};

boost::asio::awaitable<void> reap_idle_sessions(ReaperRecord record);

}  // namespace corvanta::media
