#pragma once
// Start-up and shutdown of the whole server.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/server_config.hpp"
#include "lib/result.hpp"
#include "server/running_server.hpp"

namespace corvanta::server {

// Data directory, database and secrets, engine, TLS material, listening
// socket, handler state, router, listener, URL set and maintenance loop, in
// that order; the first failure ends start-up with its text. Runs on the
// calling coroutine's executor, which also runs the server's tasks.
boost::asio::awaitable<Result<RunningServer, std::string>> run_server(ServerConfig config);

// Stops what run_server started, in order: maintenance loop (awaited), URL
// publication, certificate renewal signal, prewarm jobs, listener, then the
// engine drain (at most 3 s). Never fails.
boost::asio::awaitable<void> shutdown_server(RunningServer server);

// Whether the listener's certificate holder holds a certificate now.
bool serving_tls(const RunningServer& server);

}  // namespace corvanta::server
