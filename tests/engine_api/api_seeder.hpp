#pragma once
// A loopback seeder for the interface tests: files of known bytes in a temp
// directory, a .torrent over them and a libtorrent session seeding it on
// 127.0.0.1 only. The engine under test is reached through cv_engine.h alone.
#include <utility>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cv::test_support {
class SeedSession;
}

namespace cv::engine_api::test {

struct SeedFile {
  std::string name;
  std::int64_t size;
};

class ApiSeeder {
 public:
  // Starts seeding at once (seed mode: pieces hashed as they are sent). The
  // files lie in the torrent in the order given.
  ApiSeeder(const std::vector<SeedFile>& files, int piece_length);
  ~ApiSeeder();

  const std::string& torrent_bytes() const { return torrent_; }
  const std::string& hash() const { return hash_; }
  int port() const;
  // "magnet:?xt=urn:btih:<hash>&dn=<name>&x.pe=127.0.0.1:<port>"
  std::string magnet() const;
  // The bytes of data file `n` (in the order given).
  const std::string& file_bytes(std::size_t n) const { return contents_.at(n); }
  // The torrent's name (its folder).
  const std::string& name() const { return name_; }
  // "address:port" of every peer connected to the seeder, as it sees them:
  // a connection the engine dialled keeps its address until it closes.
  std::vector<std::string> peer_addresses() const;
  // Closes every connection (a pause and a resume of the torrent).
  void drop_connections();

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::vector<std::string> contents_;
  std::string torrent_;
  std::string hash_;
  std::unique_ptr<cv::test_support::SeedSession> session_;
};

// A scratch directory removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

// A TCP port free on 127.0.0.1 at the time of asking.
int free_loopback_port();

}  // namespace cv::engine_api::test
