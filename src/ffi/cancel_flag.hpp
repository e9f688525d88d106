#pragma once
// CancelFlag: one shared byte that engine waits poll; raising it ends every
// engine wait that was given it. CancelGuard raises it when dropped, so a
// request that ends in any way (client gone, error, early return) ends its
// engine waits.
#include <atomic>
#include <cstdint>
#include <memory>

namespace corvanta {

class CancelFlag {
 public:
  // Only ever goes from false to true.
  void raise() { byte_.store(1); }
  bool raised() const { return byte_.load() != 0; }
  // The byte the engine reads (with atomic byte loads).
  const std::uint8_t* byte() const { return reinterpret_cast<const std::uint8_t*>(&byte_); }

 private:
  static_assert(sizeof(std::atomic<std::uint8_t>) == 1 &&
                std::atomic<std::uint8_t>::is_always_lock_free);
  std::atomic<std::uint8_t> byte_{0};
};

using SharedCancelFlag = std::shared_ptr<CancelFlag>;

inline SharedCancelFlag new_cancel_flag() { return std::make_shared<CancelFlag>(); }

// Address handed to the engine: null without a flag.
inline const std::uint8_t* cancel_byte(const SharedCancelFlag& flag) {
  return flag ? flag->byte() : nullptr;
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
