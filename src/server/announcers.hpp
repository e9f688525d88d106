#pragma once
// The beacon and pair announcer starters that the URL publication runs.
#include "app_state/app_state.hpp"
#include "startup/urls/public_urls.hpp"

namespace corvanta::server {

urls::Announcers announcers_for(const SharedAppState& app, const boost::asio::any_io_executor& runtime);

}  // namespace corvanta::server
