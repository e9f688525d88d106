/*
 * Drives one ffmpeg remux from its first output byte to its reaped exit. slice_fmp4_stream steps
 * the slicer, reading standard output when it wants data and sleeping when it has no room, while
 * drain_ffmpeg_stderr gathers error text into the shared WorkerStatus. The child sits in a
 * ChildSlot whose mutex settles who reaps it: await_exit leaves it there and marks itself waiting,
 * wait_remux_child takes it out and kills it. The final status is set before progress is
 * signalled, so a woken reader finds it complete.
 */
#include "hls/drive.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "async/timeout.hpp"
#include "hls/slicer.hpp"
#include "lib/step_trace.hpp"

namespace corvanta::media {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kStderrRead = 1024;
constexpr std::chrono::seconds kKilledExitWait{10};

// Length of the valid UTF-8 sequence at the front of `s`, 0 when invalid.
std::size_t utf8_sequence(std::string_view s) {
  // `s` must not be empty: b(0) is read before any size check.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // These bounds hold for the second byte only; later bytes take the full 0x80 to 0xBF. Narrowing
  // them refuses overlong forms (after E0 and F0), surrogates (after ED) and values past U+10FFFF
  // (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before b(1): a sequence cut short by the end of `s` counts as invalid and its absent
  // bytes are not read.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// Session and worker as the slicer sees them.
class WorkerHost final : public SlicerHost {
 public:
  WorkerHost(SharedSession s, std::shared_ptr<WorkerStatus> st) : s_(std::move(s)), status_(std::move(st)) {}
  std::uint64_t generation() const override { return s_->generation.load(); }
  bool stopped() const override { return s_->stopped.load(); }
  std::int64_t requested() const override { return s_->requested.load(); }
  std::uint64_t window() const override { return s_->window; }
  std::uint64_t keep_behind() const override { return s_->keep_behind; }
  double start_time() const override { return s_->facts.start_time; }
  // fetch_add hands out the old value and steps the session's counter in one go, so numbering
  // continues across the session's workers without repeats.
  std::uint32_t next_fragment_sequence() override { return s_->fragment_sequence.fetch_add(1); }
  void segment_emitted(std::int64_t index) override {
    trace_step("segment complete", index);
    std::lock_guard lock(status_->mu);
    status_->last_segment = index;
  }
  void signal_progress() override { s_->signal_progress(); }
  std::string client() const override { return s_->facts.client; }
  bool credentials() const override { return s_->facts.credentials; }

 private:
  SharedSession s_;
  std::shared_ptr<WorkerStatus> status_;
};

// ffmpeg's exit once its output has ended, within `limit` (then killed);
// none when the child is gone or the wait failed. The child stays in its
// slot meanwhile, so a stop can still kill it.
asio::awaitable<std::optional<process::ExitStatus>> await_exit(std::shared_ptr<ChildSlot> slot,
                                                              std::chrono::steady_clock::duration limit) {
  std::shared_ptr<process::ChildProcess> child;
  {
    std::lock_guard lock(slot->mu);
    child = slot->child;
    // Tells wait_remux_child that an exit wait is already running, so it kills the child but
    // leaves the reaping to this coroutine. The mutex is released before the wait below, which
    // lets a stop get at the slot.
    if (child) slot->waiting = true;
  }
  if (!child) co_return std::nullopt;
  auto exited = co_await child->wait_exit(limit);
  {
    std::lock_guard lock(slot->mu);
    slot->waiting = false;
    // During the wait a stop may have emptied the slot, so it is cleared only if it still holds
    // the child waited for here.
    if (slot->child == child) slot->child.reset();
  }
  if (!exited) co_return std::nullopt;
  co_return *exited;
}

}  // namespace

void append_stderr_tail(std::string& tail, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence(bytes);
    if (n == 0) {
      // One bad byte becomes the three bytes of U+FFFD and decoding resumes at the next byte, so
      // the tail stays valid UTF-8.
      tail += kReplacement;
      bytes.remove_prefix(1);
    } else {
      tail.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  if (tail.size() <= kStderrTailBytes) return;
  // A cut inside a character moves forward past its continuation bytes: for E2 82 AC with the cut
  // on 82, both 82 and AC go too. The tail may thus end up a few bytes under the limit.
  std::size_t cut = tail.size() - kStderrTailBytes;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

asio::awaitable<void> drain_ffmpeg_stderr(process::Pipe pipe, std::shared_ptr<WorkerStatus> status) {
  std::string buf(kStderrRead, '\0');
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are taken before `ec` is looked at, so data delivered together with an error is kept.
    // The lock ends with this block and is not held across the next read.
    if (n > 0) {
      std::lock_guard lock(status->mu);
      append_stderr_tail(status->stderr_tail, std::string_view(buf.data(), n));
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

asio::awaitable<void> wait_remux_child(std::shared_ptr<ChildSlot> slot) {
  std::shared_ptr<process::ChildProcess> child;
  bool someone_waits = false;
  {
    std::lock_guard lock(slot->mu);
    // Taking the child out under the lock makes this safe to call twice: a second caller finds the
    // slot empty and returns at once.
    child = std::move(slot->child);
    slot->child.reset();
    someone_waits = slot->waiting;
  }
  if (!child) co_return;
  child->kill_group();
  if (someone_waits) {
    // The slicer's exit wait reaps it: killed, it ends at once.
    while (!child->reaped()) co_await async::sleep_for(std::chrono::milliseconds(10));
    co_return;
  }
  (void)co_await child->wait_exit(kKilledExitWait);
}

asio::awaitable<void> slice_fmp4_stream(process::Pipe out, SharedSession session,
                                        std::shared_ptr<ChildSlot> child, std::shared_ptr<WorkerStatus> status,
                                        std::uint64_t start_segment, std::uint64_t generation) {
  WorkerHost host(session, status);
  Fmp4Slicer slicer(host, session->plan, session->store, start_segment, generation);
  std::string buf(kSlicerReadBuffer, '\0');
  bool any_output = false;
  for (bool reading = true; reading;) {
    switch (slicer.run()) {
      case Fmp4Slicer::Step::NeedData: {
        boost::system::error_code ec;
        std::size_t n =
            co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0 && !any_output) {
          any_output = true;
          trace_step("ffmpeg first output");
        }
        // Data is fed before the end is reported, so the last bytes of the stream are parsed
        // before the slicer decides how it ended.
        if (n > 0) slicer.feed(std::string_view(buf.data(), n));
        if (ec == asio::error::eof)
          slicer.end_of_input();
        else if (ec)
          slicer.input_failed(ec.message());
        break;
      }
      // Nothing is read from the pipe while the store is full, so ffmpeg blocks once the pipe
      // fills and stops running ahead of the player.
      case Fmp4Slicer::Step::WaitForRoom:
        co_await async::sleep_for(std::chrono::milliseconds(kSlicerRoomPollMs));
        break;
      case Fmp4Slicer::Step::Ended:
        reading = false;
        break;
    }
  }
  // Our end of the pipe goes first, so an ffmpeg blocked writing a segment
  // too large to keep fails its write instead of being waited for.
  boost::system::error_code ignored;
  out.close(ignored);

  bool ok = false;
  switch (slicer.end().kind) {
    // `ok` stays false: a newer generation or a stop ended this worker before its plan was done.
    case Fmp4Slicer::EndKind::Superseded:
      co_await wait_remux_child(child);
      break;
    // The plan is complete, so ffmpeg is killed whatever it was still doing and its exit status
    // does not count against the worker.
    case Fmp4Slicer::EndKind::Done:
      co_await wait_remux_child(child);
      ok = true;
      break;
    case Fmp4Slicer::EndKind::Failed: {
      co_await wait_remux_child(child);
      slicer.flush();
      std::lock_guard lock(status->mu);
      // ffmpeg's own words win; the slicer's error is used only when standard error has given
      // nothing so far.
      if (status->stderr_tail.empty()) append_stderr_tail(status->stderr_tail, slicer.end().error);
      break;
    }
    case Fmp4Slicer::EndKind::StreamEnded: {
      slicer.flush();
      // End of output alone does not prove success, since a crashed ffmpeg closes its pipe as
      // well. Only a clean exit within the limit marks the worker ok and lets the slicer fill the
      // tail of the plan.
      auto exited = co_await await_exit(child, kRemuxExitWait);
      if (exited && exited->success()) {
        ok = true;
        slicer.fill_tail_after_clean_exit();
      }
      break;
    }
  }
  {
    std::lock_guard lock(status->mu);
    status->ended = true;
    status->ended_ok = ok;
  }
  session->signal_progress();
}

}  // namespace corvanta::media
