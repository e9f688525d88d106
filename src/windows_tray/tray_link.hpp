#pragma once
// What the tray shell and the server thread share, and nothing of Windows:
// the one-slot readiness channel, the one-shot stop signal and the body of
// the server thread. The shell is driven through these alone, so it can run
// with a stand-in server.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanta::tray {

// The server's current URL list, preferred first; read by "Copy Server Address".
using ServerUrlList = std::function<std::vector<std::string>()>;

struct ServerReady {
  std::uint16_t port = 0;
  ServerUrlList urls;
};
struct ServerFailed {
  std::string error;
};
using Readiness = std::variant<ServerReady, ServerFailed>;

namespace detail {
struct ReadinessSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Readiness> message;
  bool sender_gone = false;
};
struct StopSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};
}  // namespace detail

// Sends the one readiness message; a later send is ignored. Dropping the
// sender without a send closes the channel.
class ReadinessSender {
 public:
  explicit ReadinessSender(std::shared_ptr<detail::ReadinessSlot> slot) : slot_(std::move(slot)) {}
  ReadinessSender(ReadinessSender&&) = default;
  ReadinessSender& operator=(ReadinessSender&&) = default;
  ~ReadinessSender() { close(); }
  void send(Readiness message) {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    if (!slot_->message) slot_->message = std::move(message);
    slot_->cv.notify_all();
  }

 private:
  void close() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    slot_->sender_gone = true;
    slot_->cv.notify_all();
  }
  std::shared_ptr<detail::ReadinessSlot> slot_;
};

class ReadinessReceiver {
 public:
  explicit ReadinessReceiver(std::shared_ptr<detail::ReadinessSlot> slot) : slot_(std::move(slot)) {}
  // The message, or none when the sender went away without one.
  std::optional<Readiness> wait() {
    std::unique_lock lock(slot_->mu);
    slot_->cv.wait(lock, [&] { return slot_->message || slot_->sender_gone; });
    return std::move(slot_->message);
  }

 private:
  std::shared_ptr<detail::ReadinessSlot> slot_;
};

inline std::pair<ReadinessSender, ReadinessReceiver> readiness_channel() {
  auto slot = std::make_shared<detail::ReadinessSlot>();
  return {ReadinessSender(slot), ReadinessReceiver(slot)};
}

// The stop signal: the sender is used at most once, and dropping it counts
// as the stop message.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopSlot> slot) : slot_(std::move(slot)) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&&) = default;
  ~StopSender() { send(); }
  void send() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      slot_->stopped = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }

 private:
  std::shared_ptr<detail::StopSlot> slot_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopSlot> slot) : slot_(std::move(slot)) {}
  void wait() {
    std::unique_lock lock(slot_->mu);
    slot_->cv.wait(lock, [&] { return slot_->stopped; });
  }
  bool stopped() {
    std::lock_guard lock(slot_->mu);
    return slot_->stopped;
  }

 private:
  std::shared_ptr<detail::StopSlot> slot_;
};

inline std::pair<StopSender, StopReceiver> stop_signal() {
  auto slot = std::make_shared<detail::StopSlot>();
  return {StopSender(slot), StopReceiver(slot)};
}

// The body of the server thread: start the server, send one readiness
// message, wait for the stop signal, shut the server down.
using ServerThreadBody = std::function<void(ReadinessSender, StopReceiver)>;

// "http://127.0.0.1:<port>/".
std::string control_panel_url(std::uint16_t port);

// The first entry that starts with prefix, or none.
std::optional<std::string> first_url_with_prefix(const std::vector<std::string>& urls,
                                                 const std::string& prefix);

// What "Copy Server Address" copies: the first https URL, else the first
// http URL, else the control panel URL of the bound port.
std::string address_to_copy(const std::vector<std::string>& urls, std::uint16_t port);

// The message box text of a failed start.
std::string start_failure_text(std::uint16_t configured_port, const std::string& error);

}  // namespace corvanta::tray
