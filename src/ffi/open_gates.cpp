/*
 * Lets one open per torrent through at a time, with a one-permit semaphore for each key. Entering
 * joins the gate, which counts the caller as a user, then tries or awaits the permit. Success
 * wraps both in a Pass whose release undoes them; failure leaves the gate directly. A gate exists
 * only while it has users.
 */
#include "ffi/open_gates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/timeout.hpp"

namespace corvanta {
namespace {

// Lower-cases ASCII letters so that one hash written in either case meets at the same gate; other
// bytes stay as they are.
std::string gate_key(std::string_view link_or_hash) {
  std::string key(link_or_hash);
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

OpenGates::Pass& OpenGates::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    release();
    gates_ = std::move(other.gates_);
    key_ = std::move(other.key_);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

void OpenGates::Pass::release() {
  // The permit goes back before the gate is left. The other way round, the gate could be erased
  // and a newcomer could pass on a new semaphore while this permit is still held.
  turn_.release();
  if (auto gates = std::move(gates_)) gates->leave(key_);
}

std::shared_ptr<OpenGates> OpenGates::create() {
  return std::shared_ptr<OpenGates>(new OpenGates());
}

std::shared_ptr<async::Semaphore> OpenGates::join(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& gate = gates_[key];
  if (!gate.turn) gate.turn = async::Semaphore::create(1);
  // Holders and waiters both count, so a gate with one open inside and two queued has three users
  // and goes with the last of them.
  ++gate.users;
  return gate.turn;
}

void OpenGates::leave(const std::string& key) {
  std::lock_guard lock(mu_);
  auto found = gates_.find(key);
  if (found == gates_.end()) return;
  if (--found->second.users == 0) gates_.erase(found);
}

std::size_t OpenGates::torrents() const {
  std::lock_guard lock(mu_);
  return gates_.size();
}

std::optional<OpenGates::Pass> OpenGates::try_enter(std::string_view link_or_hash) {
  std::string key = gate_key(link_or_hash);
  auto turn = join(key);
  auto got = turn->try_acquire();
  if (!got) {
    // Takes back the count from join; without it the gate would never be erased.
    leave(key);
    return std::nullopt;
  }
  return Pass(shared_from_this(), std::move(key), std::move(*got));
}

boost::asio::awaitable<OpenGates::Entry> OpenGates::enter(std::string_view link_or_hash,
                                                          std::chrono::steady_clock::duration limit,
                                                          async::CancelToken cancel) {
  // The key owns its text, so the caller's view is not read after the first suspension.
  std::string key = gate_key(link_or_hash);
  auto turn = join(key);
  // The queue is left when the limit passes or the caller's token is raised.
  async::CancelSignal give_up;
  async::CancelRegistration on_cancel = cancel.on_cancel([give_up] { give_up.cancel(); });
  // Detached, so it captures copies and shares only the signal with enter. The cancel after the
  // acquire cuts its sleep short.
  auto limit_timer = [give_up, limit]() -> boost::asio::awaitable<void> {
    if (co_await async::sleep_for(limit, give_up.token())) give_up.cancel();
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(limit_timer),
                        boost::asio::detached);
  auto got = co_await turn->acquire(give_up.token());
  // Ends the timer.
  give_up.cancel();
  on_cancel.reset();
  Entry entry;
  if (got) {
    entry.outcome = Outcome::passed;
    entry.pass = Pass(shared_from_this(), key, std::move(got).value());
    co_return entry;
  }
  leave(key);
  // give_up is raised for both reasons, so the caller's token tells them apart; when both apply,
  // cancelled wins.
  entry.outcome = cancel.cancelled() ? Outcome::cancelled : Outcome::timed_out;
  co_return entry;
}

}  // namespace corvanta
