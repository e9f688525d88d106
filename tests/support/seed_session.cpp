/*
 * Gives the test seeders their common parts: session settings, torrents built from files on disk,
 * and a wrapper that adds them to one libtorrent session and waits until they can serve. A path
 * goes through make_torrent_of to a MadeTorrent, whose info is then handed to seed or seed_part
 * together with the folder that holds the data. Both rest on wait_until, which polls the torrent's
 * status, so their answer is a plain yes or no within a time limit. The port, folder, hash and
 * encoding helpers stand alone.
 */
#include "support/seed_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

namespace cv::test_support {

lt::settings_pack loopback_pack(bool utp) {
  lt::settings_pack s;
  s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
  s.set_bool(lt::settings_pack::enable_incoming_utp, utp);
  // On loopback many peers share one address, and libtorrent would otherwise keep a single
  // connection for each address.
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  s.set_int(lt::settings_pack::active_downloads, -1);
  s.set_int(lt::settings_pack::active_seeds, -1);
  s.set_int(lt::settings_pack::active_limit, -1);
  return s;
}

// The condition is called repeatedly, at least once even with a limit of 0, so it must bear being
// asked again. The steady clock keeps the limit unaffected by changes of the system time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last look, so that a condition met during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process id keeps parallel test programs apart, and the atomic counter keeps calls within one
// program apart, from any thread. Removing the directory is left to the caller.
std::filesystem::path fresh_temp_dir(const std::string& kind) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("cv-" + kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

namespace {

// Binds `port` on 127.0.0.1 (0: any) with `type`; the port bound, else 0.
int bound_port(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Stays 0 unless both the bind and the query succeed. The socket is closed before returning, so
  // the port is only known to have been free, not reserved.
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // For port 0 this is the only way to learn which port the kernel chose.
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) got = ntohs(addr.sin_port);
  }
  ::close(fd);
  return got;
}

// The low end of the kernel's ephemeral ports (connects and binds to port 0).
int ephemeral_low() {
  // Linux only. A line of "32768 60999" gives 32768; an unreadable file gives 0, which sends
  // free_loopback_port to its fallback.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 0;
}

}  // namespace

int free_loopback_port() {
  // Below the ephemeral range: a port picked here and bound a moment later
  // by a child is not handed meanwhile to another test's connect or bind
  // to port 0 (which made a server's start fail with its port taken).
  constexpr int kLowest = 10000;
  const int low = ephemeral_low();
  // Asks for more than 1000 ports to draw from. With a low end of 32768 the draw covers 10000 to
  // 32767.
  if (low > kLowest + 1000) {
    // The generator is shared by all calls, so the lock guards each draw; the slower bind attempts
    // run outside it. The random seed makes it unlikely that parallel processes try the same ports
    // in the same order.
    static std::mutex mu;
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, low - 1);
    for (int i = 0; i < 64; ++i) {
      int port = 0;
      {
        std::lock_guard lock(mu);
        port = pick(random);
      }
      // The number must be free for both protocols. A failed bind gives 0, which never equals a
      // drawn port, so the loop tries another.
      if (bound_port(SOCK_STREAM, port) == port && bound_port(SOCK_DGRAM, port) == port) return port;
    }
  }
  // Reached when there is too little room below the range or 64 draws all failed: the kernel
  // picks.
  return bound_port(SOCK_STREAM, 0);
}

MadeTorrent make_torrent(lt::file_storage files, const std::filesystem::path& root,
                         int piece_length, TorrentFormat format) {
  // No flags means a hybrid torrent, so that format needs no line of its own.
  lt::create_flags_t flags{};
  if (format == TorrentFormat::v1) flags = lt::create_torrent::v1_only;
  if (format == TorrentFormat::v2) flags = lt::create_torrent::v2_only;
  lt::create_torrent ct(files, piece_length, flags);
  // Reads all the data under the root, so the files must be in place by now and stay unchanged, or
  // peers would reject the pieces.
  lt::set_piece_hashes(ct, root.string());
  MadeTorrent made;
  lt::bencode(std::back_inserter(made.bytes), ct.generate());
  // Parsed back from the encoded bytes, so the file handed out and the info being seeded carry the
  // same hashes.
  made.info = std::make_shared<lt::torrent_info>(made.bytes, lt::from_span);
  return made;
}

MadeTorrent make_torrent_of(const std::filesystem::path& path, int piece_length,
                            TorrentFormat format) {
  // For "/data/pack/" this ends as "/data/pack", and the root passed on is "/data", because the
  // torrent's own file paths already begin with "pack".
  auto clean = std::filesystem::absolute(path).lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();  // a trailing "/"
  lt::file_storage fs;
  lt::add_files(fs, clean.string());
  return make_torrent(fs, clean.parent_path(), piece_length, format);
}

std::string to_hex(const char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // Plain char may be signed, and a negative value would index outside the digits. Byte 0xAB
    // gives 10 and 11, so "ab".
    const auto c = static_cast<unsigned char>(data[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string short_hash_hex(const lt::info_hash_t& hashes) {
  const lt::sha1_hash h = hashes.has_v1() ? hashes.v1 : hashes.get(lt::protocol_version::V2);
  return to_hex(h.data(), h.size());
}

std::string v2_hash_hex(const lt::info_hash_t& hashes) {
  if (!hashes.has_v2()) return {};
  return to_hex(hashes.v2.data(), hashes.v2.size());
}

SeedSession::SeedSession(lt::settings_pack pack)
    : session_(std::make_unique<lt::session>(lt::session_params(std::move(pack)))) {}

// Members go in reverse order, the handles before the session, whose destruction waits for
// libtorrent to shut down.
SeedSession::~SeedSession() = default;

bool SeedSession::seed(std::shared_ptr<const lt::torrent_info> info,
                       const std::filesystem::path& save_path, bool seed_mode,
                       std::chrono::milliseconds limit) {
  lt::add_torrent_params atp;
  // The session gets a copy of its own, as libtorrent wants a mutable object and the caller's is
  // const.
  atp.ti = std::make_shared<lt::torrent_info>(*info);
  atp.save_path = save_path.string();
  // Both flags are on by default; without them the torrent starts at once and stays out of
  // libtorrent's queue.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  if (seed_mode) atp.flags |= lt::torrent_flags::seed_mode;
  auto handle = session_->add_torrent(atp);
  handles_.push_back(handle);
  return wait_until([&] { return handle.status().is_seeding; }, limit);
}

// Leaves seed_mode off, since that would claim every piece without looking. The check on disk
// decides what is had.
bool SeedSession::seed_part(std::shared_ptr<const lt::torrent_info> info,
                            const std::filesystem::path& save_path, std::chrono::milliseconds limit) {
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(*info);
  atp.save_path = save_path.string();
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto handle = session_->add_torrent(atp);
  handles_.push_back(handle);
  // A piece count above 0 can show up while the check still runs, so both checking states must be
  // over too. Data without one whole piece waits out the full limit and gives false.
  return wait_until(
      [&] {
        const auto st = handle.status();
        return st.state != lt::torrent_status::checking_files &&
               st.state != lt::torrent_status::checking_resume_data && st.num_pieces > 0;
      },
      limit);
}

// Gives 0 while the session is not listening, so a caller may have to wait for another value.
int SeedSession::port() const { return session_->listen_port(); }

// Works on bytes, so a multi-byte character becomes several escapes: "a b" gives "a%20b", and an e
// with an acute accent in UTF-8 gives "%C3%A9".
std::string url_encode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace cv::test_support
