// cv_seeder: seeds files on loopback for end-to-end tests and benches.
//
//   cv_seeder [--listen 127.0.0.1] [--port N] [--piece-kib K]
//             [--format v1|v2|hybrid] [--utp on|off] [--torrent-out DIR]
//             [--have-kib K] [--dial HOST:PORT] [--until-signal] PATH...
//
// Makes one torrent for each PATH (a file, or a directory with its contents
// in name order) and seeds them all from one libtorrent session on the given
// loopback address (127.0.0.1 or ::1 only) and port (0 or absent: any). No
// DHT, LSD, UPnP, NAT-PMP or trackers. --piece-kib 0 (default) lets
// libtorrent choose; else a multiple of 16 (a power of two for v2 and hybrid).
// --format defaults to hybrid, --utp to off. --torrent-out writes each
// .torrent as DIR/<info_hash>.torrent. --have-kib K seeds a swarm that
// stalls: each torrent is made of the whole PATH but seeded from a copy of
// only the first K KiB of each of its files, so the pieces wholly inside
// those are had and no others (a file's pieces start at its first byte in
// v2 and hybrid torrents, or in a torrent of one file). --dial makes the
// seeder open the connections, as a seed that found a peer through a
// tracker does: it dials the loopback HOST:PORT for each torrent (every half
// second until one connection got past its handshake), then leaves it to
// libtorrent, which does not dial a peer it saw as a seed again.
//
// Once every torrent seeds it prints one JSON line on stdout:
//   {"port":N,"torrents":[{"path":..., "name":..., "info_hash":<40 hex: v1,
//    or the truncated v2 hash of a v2-only torrent>, "info_hash_v2":<64 hex
//    or "">, "magnet":"magnet:?xt=...&dn=...&x.pe=127.0.0.1:N",
//    "size":<bytes of the files>, "piece_length":...,
//    "files":[{"path","size"}...] (libtorrent's order, pad files left out),
//    "torrent_file":<path, with --torrent-out>}]}
// A v2-only torrent's magnet names it by "urn:btmh:" (its full hash).
// and runs until stdin reaches end of file (unless --until-signal) or it
// gets SIGTERM or SIGINT. Errors go to stderr with exit status 2 (usage) or 1.
#include <utility>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <libtorrent/peer_info.hpp>
#include <nlohmann/json.hpp>

#include "support/seed_session.hpp"

namespace {

namespace ts = cv::test_support;

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;
  int piece_kib = 0;
  ts::TorrentFormat format = ts::TorrentFormat::hybrid;
  bool utp = false;
  std::string torrent_out;
  int have_kib = 0;  // 0: every byte
  std::optional<lt::tcp::endpoint> dial;
  bool until_signal = false;
  std::vector<std::string> paths;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "cv_seeder: %s\nusage: cv_seeder [--listen 127.0.0.1] [--port N] [--piece-kib K] "
               "[--format v1|v2|hybrid] [--utp on|off] [--torrent-out DIR] [--have-kib K] [--dial HOST:PORT] "
               "[--until-signal] "
               "PATH...\n",
               why.c_str());
  std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "cv_seeder: %s\n", why.c_str());
  std::exit(1);
}

int number(const std::string& text, int low, int high, const char* what) {
  try {
    std::size_t used = 0;
    const long n = std::stol(text, &used);
    if (used == text.size() && n >= low && n <= high) return static_cast<int>(n);
  } catch (const std::exception&) {
  }
  usage(std::string("bad ") + what + ": " + text);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--listen") {
      o.listen = value();
      boost::system::error_code ec;
      const auto addr = boost::asio::ip::make_address(o.listen, ec);
      if (ec || !addr.is_loopback()) usage("--listen takes a loopback address: " + o.listen);
    } else if (arg == "--port") {
      o.port = number(value(), 0, 65535, "port");
    } else if (arg == "--piece-kib") {
      o.piece_kib = number(value(), 0, 1 << 20, "piece size");
    } else if (arg == "--format") {
      const auto f = value();
      if (f == "v1") o.format = ts::TorrentFormat::v1;
      else if (f == "v2") o.format = ts::TorrentFormat::v2;
      else if (f == "hybrid") o.format = ts::TorrentFormat::hybrid;
      else usage("bad format: " + f);
    } else if (arg == "--utp") {
      const auto u = value();
      if (u != "on" && u != "off") usage("--utp takes on or off");
      o.utp = u == "on";
    } else if (arg == "--torrent-out") {
      o.torrent_out = value();
    } else if (arg == "--have-kib") {
      o.have_kib = number(value(), 1, 1 << 30, "have-kib");
    } else if (arg == "--dial") {
      const auto v = value();
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) usage("--dial takes HOST:PORT");
      boost::system::error_code ec;
      auto host = v.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      const auto addr = boost::asio::ip::make_address(host, ec);
      if (ec || !addr.is_loopback()) usage("--dial takes a loopback address: " + v);
      o.dial = lt::tcp::endpoint(addr, static_cast<std::uint16_t>(number(v.substr(colon + 1), 1, 65535, "port")));
    } else if (arg == "--until-signal") {
      o.until_signal = true;
    } else if (arg.rfind("--", 0) == 0) {
      usage("unknown option " + arg);
    } else {
      o.paths.push_back(arg);
    }
  }
  if (o.paths.empty()) usage("no PATH given");
  if (o.piece_kib != 0 && o.piece_kib % 16 != 0) usage("the piece size is a multiple of 16 KiB");
  if (o.piece_kib != 0 && o.format != ts::TorrentFormat::v1 && (o.piece_kib & (o.piece_kib - 1)) != 0)
    usage("v2 and hybrid torrents need a piece size that is a power of two");
  return o;
}

std::string host_port(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string magnet_of(const lt::torrent_info& info, const std::string& peer) {
  const auto& hashes = info.info_hashes();
  std::string m = "magnet:?xt=";
  // A v2-only torrent has no SHA-1 name: peers find its metadata by the full hash.
  if (hashes.has_v1()) m += "urn:btih:" + ts::short_hash_hex(hashes);
  else m += "urn:btmh:1220" + ts::v2_hash_hex(hashes);
  return m + "&dn=" + ts::url_encode(info.name()) + "&x.pe=" + peer;
}

// A copy of `root` (a file, or a directory with its files) under `into`
// holding only the first `bytes` of each file.
void copy_heads(const std::filesystem::path& root, const std::filesystem::path& into, std::uintmax_t bytes) {
  namespace fs = std::filesystem;
  auto copy_head = [bytes](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uintmax_t>(bytes, fs::file_size(from))));
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out.write(buf.data(), in.gcount());
    if (!out.flush()) fail("cannot write " + to.string());
  };
  const fs::path top = into / root.filename();
  if (!fs::is_directory(root)) return copy_head(root, top);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) copy_head(entry.path(), top / fs::relative(entry.path(), root));
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parse(argc, argv);

  // Every thread started from here on leaves these signals to sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<ts::MadeTorrent> torrents;
  for (const auto& path : opts.paths) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) fail("no such file or directory: " + path);
    try {
      torrents.push_back(ts::make_torrent_of(path, opts.piece_kib * 1024, opts.format));
    } catch (const std::exception& e) {
      fail("cannot make a torrent of " + path + ": " + e.what());
    }
  }

  auto pack = ts::loopback_pack(opts.utp);
  pack.set_str(lt::settings_pack::listen_interfaces, host_port(opts.listen, opts.port));
  pack.set_int(lt::settings_pack::unchoke_slots_limit, -1);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  // Deep send buffers: a loopback peer takes bytes as fast as the disk reads them.
  pack.set_int(lt::settings_pack::send_buffer_watermark, 16 << 20);
  pack.set_int(lt::settings_pack::send_buffer_low_watermark, 4 << 20);
  pack.set_int(lt::settings_pack::send_buffer_watermark_factor, 200);
  ts::SeedSession seeder(std::move(pack));
  if (!ts::wait_until([&] { return seeder.port() != 0; }, std::chrono::seconds(10)))
    fail("cannot listen on " + host_port(opts.listen, opts.port));

  std::vector<std::filesystem::path> part_dirs;  // the copies of --have-kib
  nlohmann::ordered_json report;
  report["port"] = seeder.port();
  report["torrents"] = nlohmann::ordered_json::array();
  for (std::size_t n = 0; n < torrents.size(); ++n) {
    const auto& info = *torrents[n].info;
    const auto root = std::filesystem::absolute(opts.paths[n]).lexically_normal();
    const auto parent = (root.has_filename() ? root : root.parent_path()).parent_path();
    if (opts.have_kib == 0) {
      if (!seeder.seed(torrents[n].info, parent)) fail("torrent of " + opts.paths[n] + " does not seed");
    } else {
      const auto heads = ts::fresh_temp_dir("seeder-heads");
      part_dirs.push_back(heads);
      copy_heads(root, heads, static_cast<std::uintmax_t>(opts.have_kib) * 1024);
      if (!seeder.seed_part(torrents[n].info, heads)) fail("torrent of " + opts.paths[n] + " has no whole piece");
    }
    nlohmann::ordered_json t;
    t["path"] = opts.paths[n];
    t["name"] = info.name();
    t["info_hash"] = ts::short_hash_hex(info.info_hashes());
    t["info_hash_v2"] = ts::v2_hash_hex(info.info_hashes());
    t["magnet"] = magnet_of(info, host_port(opts.listen, seeder.port()));
    auto files = nlohmann::ordered_json::array();
    std::int64_t size = 0;
    const auto& fs = info.files();
    for (const lt::file_index_t f : fs.file_range()) {
      if (fs.pad_file_at(f)) continue;
      files.push_back({{"path", fs.file_path(f)}, {"size", fs.file_size(f)}});
      size += fs.file_size(f);
    }
    t["size"] = size;
    t["piece_length"] = info.piece_length();
    t["files"] = std::move(files);
    if (!opts.torrent_out.empty()) {
      std::filesystem::create_directories(opts.torrent_out);
      const auto file = std::filesystem::path(opts.torrent_out) / (t["info_hash"].get<std::string>() + ".torrent");
      std::ofstream out(file, std::ios::binary);
      out.write(torrents[n].bytes.data(), static_cast<std::streamsize>(torrents[n].bytes.size()));
      if (!out.flush()) fail("cannot write " + file.string());
      t["torrent_file"] = file.string();
    }
    report["torrents"].push_back(std::move(t));
  }
  std::cout << report.dump() << std::endl;

  std::atomic<bool> stopping{false};
  std::thread dialer;
  if (opts.dial) {
    dialer = std::thread([&seeder, &stopping, target = *opts.dial] {
      std::vector<lt::torrent_handle> waiting = seeder.handles();
      while (!waiting.empty() && !stopping.load()) {
        std::erase_if(waiting, [&](lt::torrent_handle& h) {
          std::vector<lt::peer_info> peers;
          h.get_peer_info(peers);
          for (const auto& p : peers)
            if (p.ip == target && !(p.flags & (lt::peer_info::connecting | lt::peer_info::handshake))) return true;
          // A fresh entry each time: a refused dial would otherwise wait out
          // libtorrent's reconnect time.
          if (peers.empty()) {
            h.clear_peers();
            h.connect_peer(target);
          }
          return false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }

  if (!opts.until_signal) {
    // End of stdin is the usual stop: the parent going away closes the pipe.
    std::thread([] {
      char buf[256];
      for (;;) {
        const auto got = ::read(0, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  stopping = true;
  if (dialer.joinable()) dialer.join();
  for (const auto& dir : part_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
