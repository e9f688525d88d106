#pragma once
// OpenGates: one stream open per torrent inside the engine at a time. An
// open of a torrent without metadata waits there for up to 90 s; further
// opens of that torrent wait their turn here, holding no permit and no
// thread, so a dead swarm occupies one place however often it is asked for.
// Once the metadata came, the opens behind pass one after another at once.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/cancel.hpp"
#include "async/semaphore.hpp"

namespace corvanta {

class OpenGates : public std::enable_shared_from_this<OpenGates> {
 public:
  // The turn of one open; the next open of the torrent may go once it is
  // dropped.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }
    void release();

   private:
    friend class OpenGates;
    Pass(std::shared_ptr<OpenGates> gates, std::string key, async::Permit turn)
        : gates_(std::move(gates)), key_(std::move(key)), turn_(std::move(turn)) {}
    std::shared_ptr<OpenGates> gates_;
    std::string key_;
    async::Permit turn_;
  };

  enum class Outcome { passed, timed_out, cancelled };
  struct Entry {
    Outcome outcome = Outcome::timed_out;
    Pass pass;  // held when passed
  };

  static std::shared_ptr<OpenGates> create();

  // The turn of `link_or_hash` (ASCII case ignored) when it is free now.
  std::optional<Pass> try_enter(std::string_view link_or_hash);
  // Waits for the turn of `link_or_hash`, at most
  // `limit`, ending early when `cancel` is raised.
  boost::asio::awaitable<Entry> enter(std::string_view link_or_hash,
                                      std::chrono::steady_clock::duration limit,
                                      async::CancelToken cancel);

  // Torrents with an open inside or queued (for tests).
  std::size_t torrents() const;

 private:
  OpenGates() = default;
  struct Gate {
    std::shared_ptr<async::Semaphore> turn;
    std::size_t users = 0;
  };
  std::shared_ptr<async::Semaphore> join(const std::string& key);
  void leave(const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, Gate> gates_;
};

}  // namespace corvanta
