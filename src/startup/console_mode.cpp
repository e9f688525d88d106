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

#include "lib/version.hpp"

namespace corvanta {

namespace asio = boost::asio;

namespace {

// What start-up has produced so far: the data directory and the address it
// will serve on. The listener and the rest of the server join it later.
struct ConsoleServer {
  std::uint16_t port = 0;
  bool tls = false;
  std::filesystem::path data_dir;
  std::vector<std::string> urls;
};

Result<ConsoleServer, std::string> start_console_server(const ServerConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec)
    return err("could not create the data directory " + config.data_dir.string() + ": " +
               ec.message());
  ConsoleServer s;
  s.port = config.port;
  s.data_dir = config.data_dir;
  return s;
}

// Error text, or none on a normal end.
asio::awaitable<std::optional<std::string>> run_console(const ServerConfig& config) {
  auto server = start_console_server(config);
  if (!server) co_return std::move(server).error();

  // Listen for the signals before the banner: whoever reads it may signal at once.
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);

  std::string line = banner_line(server->port, server->tls, server->data_dir, server->urls) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  // Without the notification there is nothing to wait for: shut down at once.
  if (!ec) co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::nullopt;
}

}  // namespace

std::string banner_line(std::uint16_t port, bool tls, const std::filesystem::path& data_dir,
                        const std::vector<std::string>& urls) {
  std::string line = "[" + std::string(kNameVersion) + "] port=:" + std::to_string(port) +
                     " tls=" + (tls ? "true" : "false") + " data=" + data_dir.string();
  if (!urls.empty() && !urls.front().empty()) line += " url=" + urls.front();
  return line;
}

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
                     return;
                   }
                   try {
                     std::rethrow_exception(ep);
                   } catch (const std::exception& e) {
                     failure = std::string("console mode stopped: ") + e.what();
                   } catch (...) {
                     failure = "console mode stopped by an unknown error";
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
