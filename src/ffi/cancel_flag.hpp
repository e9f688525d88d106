#pragma once
// CancelFlag: one shared byte that engine waits poll; raising it ends every
// engine wait that was given it, and every wait of the bridge's own (a queue
// for a permit) that watches its token. CancelGuard raises it when dropped,
// so a request that ends in any way (client gone, error, early return) ends
// its engine waits.
#include <utility>  // before Asio (g++ 12)

#include <atomic>
#include <cstdint>
#include <memory>

#include "async/cancel.hpp"

namespace corvanta {

class CancelFlag {
 public:
  // Only ever goes from false to true.
  void raise() {
    byte_.store(1);
    raised_.cancel();
  }
  bool raised() const { return byte_.load() != 0; }
  // The byte the engine reads (with atomic byte loads).
  const std::uint8_t* byte() const { return reinterpret_cast<const std::uint8_t*>(&byte_); }
  // Raised with the byte, for the bridge's own waits.
  async::CancelToken token() const { return raised_.token(); }

 private:
  static_assert(sizeof(std::atomic<std::uint8_t>) == 1 &&
                std::atomic<std::uint8_t>::is_always_lock_free);
  std::atomic<std::uint8_t> byte_{0};
  async::CancelSignal raised_;
};

using SharedCancelFlag = std::shared_ptr<CancelFlag>;

inline SharedCancelFlag new_cancel_flag() { return std::make_shared<CancelFlag>(); }

// Address handed to the engine: null without a flag.
inline const std::uint8_t* cancel_byte(const SharedCancelFlag& flag) {
  return flag ? flag->byte() : nullptr;
}

// The flag's token; one that is never raised without a flag.
inline async::CancelToken cancel_token(const SharedCancelFlag& flag) {
  return flag ? flag->token() : async::CancelToken();
}

class CancelGuard {
 public:
  explicit CancelGuard(SharedCancelFlag flag) : flag_(std::move(flag)) {}
  CancelGuard(CancelGuard&& other) noexcept : flag_(std::move(other.flag_)) {}
  CancelGuard& operator=(CancelGuard&& other) noexcept {
    if (this != &other) {
      raise_now();
      flag_ = std::move(other.flag_);
    }
    return *this;
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() { raise_now(); }

  const SharedCancelFlag& flag() const { return flag_; }

 private:
  void raise_now() {
    if (flag_) flag_->raise();
    flag_.reset();
  }
  SharedCancelFlag flag_;
};

}  // namespace corvanta
