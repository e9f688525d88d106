/*
 * Runs the server for the tray on a pool of worker threads, while the calling thread blocks at
 * each stage. The start coroutine is spawned on the pool and awaited through a future; its outcome
 * goes to the tray as one ready or failed message. After a good start the thread sleeps until the
 * stop signal, then runs the shutdown coroutine on the same pool. The pool must therefore outlive
 * the running server.
 */
#include "windows_tray/tray_server.hpp"

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "server/run_server.hpp"

namespace corvanta::tray {

namespace asio = boost::asio;

namespace {

// The runtime's workers; the server thread itself only waits.
class Runtime {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued yet; without it the
  // workers could end before the first coroutine is spawned.
  explicit Runtime(unsigned workers) : io_(static_cast<int>(workers)), guard_(io_.get_executor()) {
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;  // fewer workers still make a runtime
    }
  }
  ~Runtime() {
    // Dropping the guard lets run() return once the remaining work is done. The joins come before
    // io_ is destroyed, since the workers still use it.
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

std::string what_of(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// use_future needs a default-constructible result.
asio::awaitable<std::optional<Result<server::RunningServer, std::string>>> start_server(ServerConfig config) {
  co_return co_await server::run_server(std::move(config));
}

}  // namespace

void tray_server_thread(ServerConfig config, ReadinessSender ready, StopReceiver stop) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    ready.send(ServerFailed{"runtime init failed: " + std::string(e.what())});
    return;
  }

  // Declared after runtime, so it is destroyed first, while the io_context still exists.
  std::optional<server::RunningServer> running;
  try {
    // get() blocks this thread, which is not one of the workers, so the coroutine can still
    // progress. An exception thrown in the coroutine comes out here and is reported by the catch
    // below.
    auto started = asio::co_spawn(runtime->io(), start_server(std::move(config)), asio::use_future).get();
    if (!*started) {
      ready.send(ServerFailed{std::move(*started).error()});
      return;
    }
    running.emplace(std::move(**started));
  } catch (...) {
    ready.send(ServerFailed{"server start stopped: " + what_of(std::current_exception())});
    return;
  }

  auto url_value = running->url_value;
  // The closure holds its own url_value, because running is moved away at shutdown. Each call
  // reads the list as it is then, and a null url_value gives an empty list.
  ServerUrlList urls = [url_value]() -> std::vector<std::string> {
    return url_value ? url_value->borrow().urls : std::vector<std::string>{};
  };
  ready.send(ServerReady{running->bound_port, std::move(urls)});

  stop.wait();
  try {
    asio::co_spawn(runtime->io(), server::shutdown_server(std::move(*running)), asio::use_future).get();
  } catch (...) {
    // Shutdown reports nothing to the tray; the process is ending anyway.
  }
}

}  // namespace corvanta::tray
