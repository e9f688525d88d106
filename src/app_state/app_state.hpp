#pragma once
// AppState: the one shared record behind every HTTP handler, built once at
// start after the engine has started. Members are shared, never copied;
// each carries its own lock, and no lock is held across an await.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_state/hls_state.hpp"
#include "app_state/known_hashes.hpp"
#include "app_state/probe_cache.hpp"
#include "app_state/torrent_ops_state.hpp"
#include "async/semaphore.hpp"
#include "config/server_config.hpp"
#include "db/db.hpp"
#include "ffi/engine_handle.hpp"
#include "keyframes/plan_cache.hpp"
#include "lib/result.hpp"
#include "net_guard/flavour_cache.hpp"
#include "net_guard/http_client.hpp"
#include "v1/pairing_limits.hpp"
#include "v1/source_links.hpp"

namespace corvanta {

namespace mux {
class DynamicCertResolver;
}
namespace search {
enum class Flavour : std::uint8_t;
}

inline constexpr std::size_t kPrewarmPermits = 3;

// One lock per info-hash, so that only one re-add of a torrent runs at a
// time. The map itself is locked only while a lock is looked up.
class HashLocks {
 public:
  std::shared_ptr<async::Semaphore> lock_for(const std::string& hash);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<async::Semaphore>> locks_;
};

// What the torrent operations, the stream handlers and prewarm share.
struct TorrentContext {
  TorrentContext(SharedEngine e, Db d, std::shared_ptr<SharedKnownHashes> k)
      : engine(std::move(e)), db(std::move(d)), known_hashes(std::move(k)) {}
  SharedEngine engine;
  Db db;
  std::shared_ptr<SharedKnownHashes> known_hashes;
  std::shared_ptr<HashLocks> add_locks = std::make_shared<HashLocks>();
  std::shared_ptr<std::mutex> last_use_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::uint64_t>> last_use_ms =
      std::make_shared<std::map<std::string, std::uint64_t>>();
  // Guards both sets below: a hash is in at most one of them. Full limit:
  // the engine limit is the owner's ConnectionsLimit. Idle limited: the
  // maintenance loop lowered it, and the next use restores it.
  std::shared_ptr<std::mutex> full_limit_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> full_limit_hashes =
      std::make_shared<std::set<std::string>>();
  std::shared_ptr<std::set<std::string>> idle_limited_hashes =
      std::make_shared<std::set<std::string>>();
  std::shared_ptr<async::Semaphore> prewarm_permits = async::Semaphore::create(kPrewarmPermits);
  // Set by tests only: awaited by a failed add's undo (its add lock held)
  // before it removes the torrent that add brought.
  std::function<boost::asio::awaitable<void>()> before_undo;
};

// Where the media tools and their work folder are.
struct MediaPaths {
  std::filesystem::path ffprobe;
  std::filesystem::path ffmpeg;
  std::optional<std::filesystem::path> tool_dir;
  std::filesystem::path hls_work_dir;  // <data>/tmp/hls, not created here
};

struct AppState {
  ServerConfig config;
  SharedEngine engine;
  Db db;
  std::shared_ptr<SharedKnownHashes> known_hashes;
  std::string viewer_secret;
  std::shared_ptr<mux::DynamicCertResolver> certificates;
  std::uint16_t listen_port = 0;
  std::shared_ptr<TorrentContext> torrents;
  MediaPaths media;
  std::array<std::uint8_t, 32> link_signing_key{};
  // The outbound clients: private targets refused, and allowed (trusted
  // origins only).
  std::shared_ptr<const net_guard::NetGuard> http;
  // The torrent operations: context, prewarm registry, the outbound guard
  // and the runtime of their background tasks.
  SharedOps ops;
  // Search: the indexer flavour remembered per source, and the lock that
  // serialises changes to the source list.
  std::shared_ptr<net_guard::FlavourCache<search::Flavour>> flavours =
      std::make_shared<net_guard::FlavourCache<search::Flavour>>();
  std::shared_ptr<std::mutex> sources_write = std::make_shared<std::mutex>();
  // -- signed links: the links resolve found search hits under
  std::shared_ptr<v1::SourceLinkCache> source_links = std::make_shared<v1::SourceLinkCache>();
  // -- end of signed links
  // -- media probes: the in-memory probe cache and the probe tasks running now
  std::shared_ptr<decoder::ProbeCache> probe_cache = std::make_shared<decoder::ProbeCache>();
  std::shared_ptr<decoder::InflightProbes> inflight_probes =
      std::make_shared<decoder::InflightProbes>();
  // -- end of media probes
  // Client device API: the request limiter of the pairing routes and the
  // poll pacing of issued device codes.
  std::shared_ptr<v1::SharedRequestLimiter> device_limiter = std::make_shared<v1::SharedRequestLimiter>();
  std::shared_ptr<v1::PollPacing> poll_pacing = std::make_shared<v1::PollPacing>();
  // -- HLS sessions: settings, registry, running starts and the reaper
  std::shared_ptr<decoder::HlsState> hls = std::make_shared<decoder::HlsState>();
  // -- end of HLS sessions
  // Segment plans: indexed plans found before, by "<hash>:<file index>".
  std::shared_ptr<media::PlanCache> plan_cache = std::make_shared<media::PlanCache>();
  // End of segment plans.
};

using SharedAppState = std::shared_ptr<const AppState>;

struct AppStateInputs {
  ServerConfig config;
  Db db;
  SharedEngine engine;
  std::string viewer_secret;
  std::array<std::uint8_t, 32> link_signing_key{};
  std::shared_ptr<mux::DynamicCertResolver> certificates;
  std::uint16_t listen_port = 0;
  // Name lookups of the outbound clients; the system resolver when empty.
  std::shared_ptr<const net_guard::NameLookup> lookup;
  // Runs the prewarm jobs and the background sync of the torrent operations.
  boost::asio::any_io_executor runtime;
  // Origins a .torrent URL may reach on private addresses; none when empty.
  TrustedOrigins trusted_origins;
  // Search source keys put back into a .torrent URL before it is fetched.
  SourceKeyFill source_keys;
};

// Builds the shared state; known hashes come from the stored torrents in
// listing order (none when the listing fails). Runs the listing on the
// calling thread: call it where blocking is allowed. Fails only when the
// outbound clients cannot be built: "net_guard init: build HTTP client: ...".
Result<SharedAppState, std::string> new_app_state(AppStateInputs inputs);

// The HLS work folder of a data directory.
std::filesystem::path hls_work_dir(const std::filesystem::path& data_dir);

void known_hash_insert(const AppState& state, std::string_view link_or_hash);
void known_hash_remove(const AppState& state, std::string_view link_or_hash);
bool known_hash_contains(const AppState& state, std::string_view link_or_hash);

}  // namespace corvanta
