#pragma once
// What every loopback seeder in the tests shares: a session that talks to
// 127.0.0.1 only, torrents made over files on disk, and the small waits and
// scratch places around them. Used by the in-process seeders of the engine
// tests and by the cv_seeder program.
#include <utility>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

namespace cv::test_support {

// Listens on 127.0.0.1 (any port), no DHT, LSD, UPnP or NAT-PMP, no limits
// on active torrents, several connections from one address allowed, uTP as
// asked. Callers add what their own runs need.
lt::settings_pack loopback_pack(bool utp = false);

// Polls `done` every few milliseconds until true or `limit` passes; the
// answer is done().
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// A fresh directory under the system temp folder, named after `kind`.
std::filesystem::path fresh_temp_dir(const std::string& kind);

// A port free on 127.0.0.1 for TCP and UDP at the time of asking, below the
// kernel's ephemeral range where there is room (0 when none).
int free_loopback_port();

enum class TorrentFormat { v1, v2, hybrid };

struct MadeTorrent {
  std::string bytes;  // the bencoded .torrent
  std::shared_ptr<const lt::torrent_info> info;
};

// A torrent over `files` (a copy: libtorrent lays pad files into it), whose data lies under `root` (the parent of the
// torrent's top folder or single file).
MadeTorrent make_torrent(lt::file_storage files, const std::filesystem::path& root,
                         int piece_length, TorrentFormat format);

// A torrent over the file or directory at `path` (directory contents in name
// order). piece_length 0 lets libtorrent choose.
MadeTorrent make_torrent_of(const std::filesystem::path& path, int piece_length,
                            TorrentFormat format);

// The 20-byte hash peers use in handshakes, as 40 lower-case hex digits: the
// v1 hash, or the truncated v2 hash of a v2-only torrent.
std::string short_hash_hex(const lt::info_hash_t& hashes);
// The full v2 hash as 64 hex digits, empty without one.
std::string v2_hash_hex(const lt::info_hash_t& hashes);
std::string to_hex(const char* data, std::size_t size);

// One libtorrent session seeding from disk on loopback.
class SeedSession {
 public:
  explicit SeedSession(lt::settings_pack pack = loopback_pack());
  ~SeedSession();
  SeedSession(const SeedSession&) = delete;
  SeedSession& operator=(const SeedSession&) = delete;

  // Adds `info` with its data under `save_path`, unpaused. seed_mode skips the
  // initial check (pieces are hashed as they are first sent). Waits until the
  // torrent seeds; the answer is whether it did within `limit`.
  bool seed(std::shared_ptr<const lt::torrent_info> info, const std::filesystem::path& save_path,
            bool seed_mode = true,
            std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  // Adds `info` with its data under `save_path`, which may hold only part
  // of it: the pieces found whole there are had and served, the rest never.
  // Waits until the check of the data has ended; the answer is whether it
  // did within `limit` with at least one piece.
  bool seed_part(std::shared_ptr<const lt::torrent_info> info, const std::filesystem::path& save_path,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  int port() const;
  lt::session& session() { return *session_; }
  const std::vector<lt::torrent_handle>& handles() const { return handles_; }

 private:
  std::unique_ptr<lt::session> session_;
  std::vector<lt::torrent_handle> handles_;
};

// Percent-encodes every byte but the unreserved ones (RFC 3986).
std::string url_encode(const std::string& text);

}  // namespace cv::test_support
