#pragma once
// An add answered with an error leaves the engine as the request found it:
// a torrent the engine held before stays, one this add brought is removed.
// The hash's add lock is held from before the engine add until the answer,
// so no other add or re-add of that torrent runs between the look and the
// undo.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "async/semaphore.hpp"

namespace corvanta::http_torrents {

// What an add found before it ran.
struct AddGuard {
  std::optional<std::string> hash;  // the info-hash the add brings
  bool held_before = true;          // so also when it could not be told
  async::Permit lock;               // that hash's add lock
};

// Takes the add lock of `expected` (canonical info-hash of the link or of the
// .torrent bytes) and asks the engine whether it holds that torrent. Without
// an expected hash nothing is locked and the torrent counts as held.
boost::asio::awaitable<AddGuard> guard_add(std::shared_ptr<TorrentContext> ctx,
                                           std::optional<std::string> expected);

// For an add about to be answered with an error: removes `added` from the
// engine when it is the torrent the guard expected and the engine did not
// hold it before. A failed removal is not reported (the error is the answer).
boost::asio::awaitable<void> undo_add(std::shared_ptr<TorrentContext> ctx, const AddGuard& guard,
                                      const std::string& added);

}  // namespace corvanta::http_torrents
