#pragma once
// How the reads of each ffprobe run go. ffprobe reads through the stream
// route over loopback; its URL carries a token this server drew for the
// run, and the route marks every read of such a request while it waits for
// its bytes. A run whose reads have waited this way for a while is stalled
// on pieces its swarm does not send; a URL naming no known token is read
// as any other.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::decoder {

class ReadWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks one read while it lives.
  class Reading {
   public:
    explicit Reading(std::shared_ptr<ReadWatch> watch);
    Reading(Reading&&) = delete;
    Reading& operator=(Reading&&) = delete;
    ~Reading();

   private:
    std::shared_ptr<ReadWatch> watch_;
  };

  // How long some read has waited with no read coming back meanwhile; zero
  // while none waits.
  Clock::duration stalled_for(Clock::time_point now) const;

 private:
  void started();
  void ended();

  mutable std::mutex mu_;
  std::size_t reading_ = 0;
  Clock::time_point since_{};  // the first read's start, or the last end
};

// The watches of the runs going now, under their tokens (32 hex digits).
class ProbeReads : public std::enable_shared_from_this<ProbeReads> {
 public:
  // A token in use; it is forgotten when this goes.
  class Entry {
   public:
    Entry(std::shared_ptr<ProbeReads> reads, std::string token) : reads_(std::move(reads)), token_(std::move(token)) {}
    Entry(Entry&& other) noexcept : reads_(std::move(other.reads_)), token_(std::move(other.token_)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry();
    const std::string& token() const { return token_; }

   private:
    std::shared_ptr<ProbeReads> reads_;
    std::string token_;
  };

  // `watch` under a fresh token; none when the system gives no random bytes.
  std::optional<Entry> add(std::shared_ptr<ReadWatch> watch);
  std::shared_ptr<ReadWatch> find(std::string_view token) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ReadWatch>, std::less<>> watches_;
};

}  // namespace corvanta::decoder
