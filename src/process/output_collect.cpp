/*
 * Drains one or two pipes to their end, keeps a bounded prefix of each and hands the result to the
 * awaiting coroutine. Both entry points build a shared Collector and pass it the coroutine's
 * handler; each pipe then loops between read and on_read until it ends. End of all pipes, a read
 * error, the time limit and a cancel all meet in finish, which acts only once. The collection's
 * state changes on a single strand, so it needs no lock.
 */
#include "process/output_collect.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "async/parked_handler.hpp"

namespace corvanta::process {

namespace asio = boost::asio;

namespace {

using Outcome = Result<CollectedOutput, CollectError>;

// One pipe of a collection: its descriptor, its kept bytes and its bound.
struct Stream {
  Stream(Pipe p, std::size_t m) : pipe(std::move(p)), max(m) {}
  Pipe pipe;
  std::size_t max;
  std::string kept;
  // Reused by every read of this pipe, so only one read per pipe may be in flight; on_read copies
  // the bytes out before starting the next.
  std::array<char, kPipeReadChunk> chunk{};
  bool ended = false;
};

// Reads, the timer and the cancel all run on one strand; the first failure,
// or the end of both pipes, completes the single waiter.
class Collector : public std::enable_shared_from_this<Collector> {
 public:
  // One or two pipes (standard output first); no timer without a limit.
  Collector(std::vector<std::pair<Pipe, std::size_t>> pipes,
            std::optional<std::chrono::steady_clock::duration> limit)
      : strand_(asio::make_strand(pipes.front().first.get_executor())), timer_(strand_), limit_(limit) {
    for (auto& [pipe, max] : pipes) streams_.emplace_back(std::make_unique<Stream>(std::move(pipe), max));
  }

  void begin(async::detail::ParkedHandler<Outcome> waiter, async::CancelToken cancel) {
    waiter_ = std::move(waiter);
    auto self = shared_from_this();
    // The cancel is registered on the strand, where finish resets it: a
    // cancel raised at once must not race that registration.
    asio::post(strand_, [self, cancel = std::move(cancel)] {
      // Weak, because the collector owns the registration: a strong pointer in the callback could
      // keep both alive in a cycle.
      std::weak_ptr<Collector> weak = self;
      self->registration_ = cancel.on_cancel([weak] {
        auto me = weak.lock();
        if (!me) return;
        // Posted even if the token is already raised, so finish runs after this block has stored
        // the registration and started the reads it must end.
        asio::post(me->strand_, [me] { me->finish(err(CollectError{CollectFailure::cancelled, "cancelled"})); });
      });
      if (self->limit_) {
        // One limit for the whole collection, counted from here; arriving data does not extend it.
        self->timer_.expires_after(*self->limit_);
        self->timer_.async_wait(asio::bind_executor(self->strand_, [self](boost::system::error_code ec) {
          if (!ec) self->finish(err(CollectError{CollectFailure::timed_out, "timed out"}));
        }));
      }
      for (std::size_t i = 0; i < self->streams_.size(); ++i) self->read(i);
    });
  }

 private:
  void read(std::size_t which) {
    auto& s = *streams_[which];
    auto self = shared_from_this();
    s.pipe.async_read_some(asio::buffer(s.chunk),
                           asio::bind_executor(strand_, [self, which](boost::system::error_code ec,
                                                                      std::size_t n) {
                             self->on_read(which, ec, n);
                           }));
  }

  void on_read(std::size_t which, boost::system::error_code ec, std::size_t n) {
    if (done_) return;
    auto& s = *streams_[which];
    // Past the bound the pipe is still read and the bytes dropped, so a child with much output
    // does not block on a full pipe. With max 10, 8 bytes kept and 5 arriving, min(5, 2) appends
    // 2; later chunks add nothing. The cut is not reported.
    if (n > 0 && s.kept.size() < s.max) {
      s.kept.append(s.chunk.data(), std::min(n, s.max - s.kept.size()));
    }
    if (ec == asio::error::eof) {
      s.ended = true;
      // The pipe that ends last completes the collection; an earlier one just stops reading.
      for (const auto& other : streams_) {
        if (!other->ended) return;
      }
      CollectedOutput all;
      all.out = std::move(streams_[0]->kept);
      if (streams_.size() > 1) all.err = std::move(streams_[1]->kept);
      finish(std::move(all));
      return;
    }
    if (ec) {
      finish(err(CollectError{CollectFailure::read_failed, ec.message()}));
      return;
    }
    read(which);
  }

  void finish(Outcome outcome) {
    if (done_) return;
    // Set before the cancel and the closes: handlers they abort, or a timeout already queued,
    // still run later and must find the collection over.
    done_ = true;
    registration_.reset();
    timer_.cancel();
    for (auto& s : streams_) {
      boost::system::error_code ignored;
      s->pipe.close(ignored);
    }
    waiter_.complete(std::move(outcome));
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::duration> limit_;
  // Stable addresses: reads in flight write into their chunk.
  std::vector<std::unique_ptr<Stream>> streams_;
  bool done_ = false;
  async::detail::ParkedHandler<Outcome> waiter_;
  async::CancelRegistration registration_;
};

}  // namespace

// On failure only the error comes back and the bytes kept so far are dropped. The child itself is
// not killed here.
asio::awaitable<Result<CollectedOutput, CollectError>> collect_output(Pipe out, Pipe err,
                                                                      OutputLimits limits,
                                                                      async::CancelToken cancel) {
  std::vector<std::pair<Pipe, std::size_t>> pipes;
  pipes.emplace_back(std::move(out), limits.stdout_max);
  pipes.emplace_back(std::move(err), limits.stderr_max);
  auto collector = std::make_shared<Collector>(std::move(pipes), limits.time_limit);
  auto initiate = [collector, cancel](auto handler) {
    collector->begin(async::detail::ParkedHandler<Outcome>(std::move(handler)), cancel);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      initiate, asio::use_awaitable);
}

// Without a limit or a cancel, this waits until each holder of the write end has closed it, or a
// read fails.
asio::awaitable<Result<std::string, std::string>> read_bounded(Pipe pipe, std::size_t max) {
  std::vector<std::pair<Pipe, std::size_t>> pipes;
  pipes.emplace_back(std::move(pipe), max);
  auto collector = std::make_shared<Collector>(std::move(pipes), std::nullopt);
  auto initiate = [collector](auto handler) {
    collector->begin(async::detail::ParkedHandler<Outcome>(std::move(handler)), {});
  };
  auto got = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      initiate, asio::use_awaitable);
  if (!got) co_return err(std::move(got).error().message);
  co_return std::move(got->out);
}

}  // namespace corvanta::process
