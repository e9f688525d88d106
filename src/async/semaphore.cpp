/*
 * Hands out a fixed number of permits, passing a returned one directly to the longest waiting
 * coroutine. acquire either completes at once or queues a parked handler, which give_back,
 * leave_queue or close later completes. Whoever takes a waiter out of waiters_ under mu_ is the
 * one to complete it, so each is completed once, after unlocking.
 */
#include "async/semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace corvanta::async {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Permit::release() {
  // Moving the pointer out first makes a second release, or the destructor after a release, do
  // nothing.
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

boost::asio::awaitable<Result<Permit, AcquireError>> Semaphore::acquire(CancelToken cancel) {
  auto self = shared_from_this();
  auto initiate = [self, cancel](auto handler) {
    detail::ParkedHandler<Outcome> parked(std::move(handler));
    std::uint64_t id;
    {
      std::lock_guard lock(self->mu_);
      id = self->next_id_++;
    }
    // Registered before the queue is checked: a raise from now on either
    // finds the waiter or is seen by the check below.
    std::weak_ptr<Semaphore> weak = self;
    // mu_ must not be held here: with a token already raised the callback runs inside this call,
    // and leave_queue locks mu_. It then finds no waiter, and the check further down reports the
    // cancellation.
    CancelRegistration registration = cancel.on_cancel([weak, id]() {
      if (auto s = weak.lock()) s->leave_queue(id);
    });
    std::unique_lock lock(self->mu_);
    if (self->closed_) {
      lock.unlock();
      parked.complete(err(AcquireError::closed));
    } else if (self->available_ > 0 && self->waiters_.empty()) {
      // Tested before the token, so a free permit is granted even when the token is already
      // raised.
      --self->available_;
      lock.unlock();
      parked.complete(Permit(self));
    } else if (cancel.cancelled()) {
      lock.unlock();
      parked.complete(err(AcquireError::cancelled));
    } else {
      // The registration moves in with the waiter, so the callback is unregistered once the waiter
      // is gone.
      self->waiters_.push_back(Waiter{id, std::move(parked), std::move(registration)});
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Outcome)>(std::move(initiate),
                                                                boost::asio::use_awaitable);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (closed_ || available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

void Semaphore::give_back() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  // The permit goes straight to the first waiter.
  Waiter next = std::move(waiters_.front());
  // available_ stays as it is. With one permit held by A while B and C wait, A's release resumes B
  // and the count remains 0, so try_acquire cannot slip in between.
  waiters_.pop_front();
  lock.unlock();
  next.handler.complete(Permit(shared_from_this()));
}

void Semaphore::leave_queue(std::uint64_t id) {
  std::unique_lock lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      // An id that is not found is normal: a permit or close() got to the waiter first.
      Waiter gone = std::move(*it);
      waiters_.erase(it);
      lock.unlock();
      gone.handler.complete(err(AcquireError::cancelled));
      return;
    }
  }
}

void Semaphore::close() {
  std::deque<Waiter> failed;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Permits already held stay valid. Their release still raises available_, but acquire and
    // try_acquire test closed_ first.
    failed.swap(waiters_);
  }
  for (auto& w : failed) w.handler.complete(err(AcquireError::closed));
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace corvanta::async
