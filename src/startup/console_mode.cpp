#include "startup/console_mode.hpp"

#include <utility>  // before Asio, for g++ 12 in C++20 mode

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "server/run_server.hpp"

namespace corvanta {

namespace asio = boost::asio;

namespace {

// Error text, or none on a normal end.
asio::awaitable<std::optional<std::string>> run_console(ServerConfig config) {
  // Listen for the signals before start-up: a Ctrl-C that arrives while the
  // server starts is then not lost, and shutdown follows at once.
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);

  auto started = co_await server::run_server(std::move(config));
  if (!started) co_return std::move(started).error();
  server::RunningServer running = std::move(*started);

  std::string line = banner_line(running.bound_port, server::serving_tls(running), running.data_dir,
                                 running.server_urls) +
                     "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  // Without the notification there is nothing to wait for: shut down at once.
  if (!ec) co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await server::shutdown_server(std::move(running));
  co_return std::nullopt;
}

}  // namespace

Status<std::string> run_headless(const ServerConfig& config) {
  std::optional<asio::io_context> runtime;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    runtime.emplace(static_cast<int>(workers));
  } catch (const std::exception& e) {
    return err("could not initialise the async runtime: " + std::string(e.what()));
  }

  std::optional<std::string> failure;
  asio::co_spawn(*runtime, run_console(config),
                 [&](std::exception_ptr ep, std::optional<std::string> r) {
                   if (!ep) {
                     failure = std::move(r);
                   } else {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       failure = std::string("console mode stopped: ") + e.what();
                     } catch (...) {
                       failure = "console mode stopped by an unknown error";
                     }
                   }
                 });

  std::vector<std::thread> pool;
  try {
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&] { runtime->run(); });
  } catch (const std::system_error&) {
    // Fewer workers is still a working runtime.
  }
  runtime->run();
  for (auto& t : pool) t.join();
  runtime.reset();
  if (failure) return err(std::move(*failure));
  return ok_unit();
}

}  // namespace corvanta
