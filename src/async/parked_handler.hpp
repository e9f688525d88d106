#pragma once
// ParkedHandler: a completion handler put aside until some other thread
// completes it. Completing posts the handler to its own executor (never runs
// it inline), and the parked handler keeps that executor's work counted,
// until the handler has run, so the runtime does not end while someone
// waits.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>

namespace corvanta::async::detail {

template <class... Args>
class ParkedHandler {
 public:
  ParkedHandler() = default;
  template <class Handler>
  explicit ParkedHandler(Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Hands the arguments to the handler on its executor; empties this one.
  void complete(Args... args) {
    auto impl = std::move(impl_);
    impl->complete(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    void complete(Args... args) override {
      // The completing thread keeps no counted work once it has posted: the
      // count travels with the handler and ends on the handler's own thread.
      // Otherwise the runtime could run the handler, finish and be destroyed
      // before this thread let go of its count (a use after free).
      auto untracked = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
      boost::asio::post(untracked, [h = std::move(handler), w = std::move(work), ... a = std::move(args)]() mutable {
        std::move(h)(std::move(a)...);
      });
    }
    Handler handler;
    std::decay_t<decltype(boost::asio::prefer(
        boost::asio::get_associated_executor(std::declval<Handler&>()),
        boost::asio::execution::outstanding_work.tracked))>
        work;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace corvanta::async::detail
