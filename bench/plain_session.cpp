/*
 * Times downloads from a local seeder through libtorrent sessions living in the calling process.
 * Both entry points build a fresh session, empty the save directory, start the clock just before
 * the torrent is added and then drain alerts until the awaited one arrives. A transfer that stalls
 * past the time limit ends in a std::runtime_error, which leaves whatever was downloaded under
 * `save`.
 */
#include "plain_session.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "bench_server.hpp"
#include "support/seed_session.hpp"

namespace cv::bench {
namespace {

using clock_type = std::chrono::steady_clock;

// The shared loopback settings, with the alerts the figures are read from.
lt::settings_pack loopback_pack(bool utp) {
  lt::settings_pack s = cv::test_support::loopback_pack(utp);
  // The loops below wait on these categories: without piece_progress plain_piece_ms would run into
  // its time limit, and without status run_plain would.
  s.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(lt::alert_category::status | lt::alert_category::piece_progress |
                             lt::alert_category::error));
  return s;
}

lt::torrent_handle add_fast(lt::session& session, lt::add_torrent_params atp, int seeder_port) {
  // An auto-managed torrent could be started or paused by the session's own queue; clearing the
  // flag leaves the start to the caller's resume().
  atp.flags &= ~lt::torrent_flags::auto_managed;
  atp.flags |= lt::torrent_flags::paused;
  auto h = session.add_torrent(atp);
  h.connect_peer({lt::make_address("127.0.0.1"), static_cast<unsigned short>(seeder_port)});
  return h;
}

}  // namespace

double plain_piece_ms(const std::string& torrent, int seeder_port, std::int64_t offset,
                      const std::filesystem::path& save) {
  lt::session session(lt::session_params(loopback_pack(false)));
  std::filesystem::remove_all(save);
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(torrent, lt::from_span);
  // Integer division picks the piece: offset 1503238548 with 4194304-byte pieces gives 358.
  const lt::piece_index_t piece(static_cast<int>(offset / atp.ti->piece_length()));
  atp.save_path = save.string();
  // Everything starts unwanted, so the deadline set before resume() is what gets the one piece
  // fetched.
  atp.flags |= lt::torrent_flags::default_dont_download;
  const auto start = clock_type::now();
  auto h = add_fast(session, atp, seeder_port);
  h.set_piece_deadline(piece, 0);
  h.resume();
  double ms = -1;
  while (ms < 0) {
    // The bounded wait lets the time limit be checked even when no alert comes.
    session.wait_for_alert(std::chrono::milliseconds(100));
    // The pointers stay valid only until the next pop_alerts, so each batch is used up within its
    // pass.
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    for (const lt::alert* a : alerts)
      if (const auto* f = lt::alert_cast<lt::piece_finished_alert>(a); f && f->piece_index == piece)
        ms = ms_since(start);
    if (ms < 0 && ms_since(start) > 120000) throw std::runtime_error("plain session: no piece in 2 min");
  }
  session.remove_torrent(h);
  // With an error code a failed cleanup cannot throw away the measured figure.
  std::error_code ec;
  std::filesystem::remove_all(save, ec);
  return ms;
}

PlainFigures run_plain(const std::string& torrent, int seeder_port, bool utp,
                       const std::filesystem::path& save) {
  lt::session session(lt::session_params(loopback_pack(utp)));
  std::filesystem::remove_all(save);
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(torrent, lt::from_span);
  const double mib = static_cast<double>(atp.ti->total_size()) / 1048576.0;
  atp.save_path = save.string();
  const auto start = clock_type::now();
  auto h = add_fast(session, atp, seeder_port);
  h.resume();
  PlainFigures f;
  bool first = false;
  for (bool done = false; !done;) {
    session.wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    for (const lt::alert* a : alerts) {
      if (!first && lt::alert_cast<lt::piece_finished_alert>(a)) {
        first = true;
        f.first_piece_ms = ms_since(start);
      }
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) done = true;
    }
    if (ms_since(start) > 600000) throw std::runtime_error("plain session did not finish in 10 min");
  }
  // The rate is in MiB per second and includes connecting: 2048 MiB in 4000 ms gives 512.
  f.mb_per_s = mib / (ms_since(start) / 1000.0);
  session.remove_torrent(h);
  std::error_code ec;
  std::filesystem::remove_all(save, ec);
  return f;
}

}  // namespace cv::bench
