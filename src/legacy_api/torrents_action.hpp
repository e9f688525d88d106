#pragma once
// POST "/torrents": one JSON object whose "action" names the operation:
// list, add, get, set (stored metadata), drop (from the engine, the row
// stays) and rem (from the engine and the library). Only the owner may
// drop or remove.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app_state/app_state.hpp"
#include "ffi/cancel_flag.hpp"
#include "mux/http_message.hpp"

namespace corvanta::legacy_api {

// `client`: the asking client's key, whose share a .torrent URL "add" takes;
// `cancel` is raised when the client goes away; it ends the engine's
// metadata wait of "get".
boost::asio::awaitable<mux::Response> torrents_handler(SharedAppState app, bool owner, std::string client,
                                                       std::string body, SharedCancelFlag cancel = nullptr);

}  // namespace corvanta::legacy_api
