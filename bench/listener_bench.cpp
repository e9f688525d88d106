// The listener serving one fixed small body on a loopback port, for load
// tools to drive: listener_bench [port] [threads]. Runs until killed. The
// allocator is tuned as the server's own (platform::tune_allocator), whose
// heaps every request thread shares.
#include <utility>


#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mux/listener.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  using namespace corvanta::mux;
  corvanta::platform::tune_allocator();
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2]))
                                 : std::thread::hardware_concurrency();
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  IoPool pool(threads);
  auto acc = bind_listener(pool.at(0), "127.0.0.1", static_cast<std::uint16_t>(port));
  if (!acc.ok()) {
    std::fprintf(stderr, "%s\n", acc.error().c_str());
    return 1;
  }
  auto bound = acc->local_endpoint().port();
  Handler handler = [](Request) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, "hello world\n");
  };
  auto mux = spawn_mux(std::move(*acc), bound, handler, nullptr, pool);
  if (!mux.ok()) {
    std::fprintf(stderr, "%s\n", mux.error().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u with %zu threads\n", bound, threads);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  mux->stop();
  pool.stop();
  return 0;
}
