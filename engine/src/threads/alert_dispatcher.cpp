/*
 * Runs the loop that moves libtorrent's alerts to the engine's handlers. One thread waits for
 * alerts, takes a batch and passes it through the handlers before it asks for more, so a slow
 * handler delays whatever comes after it. Trouble in the session or in a handler is logged and the
 * loop goes on until the stop flag is seen.
 */
#include "threads/alert_dispatcher.hpp"

#include <chrono>
#include <exception>
#include <string>

#include <libtorrent/alert_types.hpp>

#include "log.hpp"

namespace cv::engine {

void AlertDispatcher::run() {
  std::vector<lt::alert*> alerts;
  while (!stopped_.load()) {
    try {
      session_.wait_for_alert(std::chrono::milliseconds(500));
      alerts.clear();
      // libtorrent owns these alerts and frees them at the next pop_alerts, so the whole batch is
      // dispatched before the loop comes round.
      session_.pop_alerts(&alerts);
    } catch (const std::exception& e) {
      engine_log(std::string("alerts: ") + e.what());
      continue;
    }
    dispatch(alerts);
  }
}

void AlertDispatcher::dispatch(const std::vector<lt::alert*>& alerts) const {
  for (const lt::alert* a : alerts) {
    for (const auto& handler : handlers_) {
      // The try sits inside both loops, so a handler that throws costs the others neither this
      // alert nor the later ones.
      try {
        handler(a);
      } catch (const std::exception& e) {
        engine_log(std::string("alerts: handler failed on ") + a->what() + ": " + e.what());
      } catch (...) {
        engine_log(std::string("alerts: handler failed on ") + a->what());
      }
    }
  }
}

void trace_alert(const lt::alert* a) {
  if (a == nullptr) return;
  switch (a->type()) {
    case lt::tracker_reply_alert::alert_type:
    case lt::dht_reply_alert::alert_type:
    case lt::peer_unsnubbed_alert::alert_type:
    case lt::peer_connect_alert::alert_type:
    case lt::peer_disconnected_alert::alert_type:
    case lt::piece_finished_alert::alert_type:
    case lt::block_finished_alert::alert_type:
    case lt::block_downloading_alert::alert_type:
    case lt::metadata_received_alert::alert_type:
    case lt::incoming_connection_alert::alert_type:
    case lt::add_torrent_alert::alert_type:
    case lt::torrent_log_alert::alert_type:
    case lt::peer_log_alert::alert_type:
      break;
    default:
      return;
  }
  // Milliseconds on libtorrent's monotonic clock: good for measuring gaps between trace lines, not
  // a time of day.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      a->timestamp().time_since_epoch())
                      .count();
  engine_log("trace " + std::to_string(static_cast<long long>(ms)) + " " + a->what() + " " +
             a->message());
}

}  // namespace cv::engine
