#include "app_state/app_state.hpp"

#include "app_state/media_tools.hpp"
#include "config/memory_budget.hpp"
#include "db/torrent_rows.hpp"
#include "net_guard/transfer_pool.hpp"

namespace corvanta {

std::shared_ptr<async::Semaphore> HashLocks::lock_for(const std::string& hash) {
  std::lock_guard lock(mu_);
  // Forget locks nobody holds any more, so the map stays small.
  for (auto it = locks_.begin(); it != locks_.end();) {
    it = it->second.expired() ? locks_.erase(it) : std::next(it);
  }
  auto& slot = locks_[hash];
  auto held = slot.lock();
  if (!held) {
    held = async::Semaphore::create(1);
    slot = held;
  }
  return held;
}

std::filesystem::path hls_work_dir(const std::filesystem::path& data_dir) {
  return data_dir / "tmp" / "hls";
}

Result<SharedAppState, std::string> new_app_state(AppStateInputs inputs) {
  // Transfers run on threads of their own, never on the database's pool.
  auto guard = net_guard::build_net_guard(net_guard::transfer_executor(), inputs.lookup, net_guard::transfer_gate());
  if (!guard) return err("net_guard init: " + guard.error().message);
  auto http = std::make_shared<const net_guard::NetGuard>(std::move(guard.value()));

  auto known = std::make_shared<SharedKnownHashes>();
  // A failed listing leaves the set empty; the access layer still asks the
  // torrents table.
  auto stored = list_torrent_records(inputs.db);
  if (stored) {
    for (const auto& record : stored.value()) known->insert_link(record.hash);
  }

  auto torrents = std::make_shared<TorrentContext>(inputs.engine, inputs.db, known);
  // Without a runtime of its own the background work runs on the blocking pool.
  if (!inputs.runtime) inputs.runtime = inputs.db.blocking_executor();
  auto ops = std::make_shared<TorrentOps>();
  ops->torrents = torrents;
  ops->prewarm = std::make_shared<PrewarmRegistry>(inputs.runtime, torrents->prewarm_permits);
  ops->guard = *http;
  ops->trusted_origins = std::move(inputs.trusted_origins);
  ops->source_keys = std::move(inputs.source_keys);
  ops->runtime = inputs.runtime;

  MediaPaths media;
  media.hls_work_dir = hls_work_dir(inputs.config.data_dir);
  media.tool_dir = inputs.config.ffmpeg_dir;
  media.ffprobe = locate_ffmpeg_tool(inputs.config.ffmpeg_dir, "ffprobe");
  media.ffmpeg = locate_ffmpeg_tool(inputs.config.ffmpeg_dir, "ffmpeg");

  auto state = std::make_shared<AppState>(AppState{
      std::move(inputs.config),
      std::move(inputs.engine),
      std::move(inputs.db),
      known,
      std::move(inputs.viewer_secret),
      std::move(inputs.certificates),
      inputs.listen_port,
      std::move(torrents),
      std::move(media),
      inputs.link_signing_key,
      std::move(http),
      std::move(ops),
  });
  // The HLS sessions' stores keep to their part of the memory budget.
  state->hls = std::make_shared<decoder::HlsState>(mib_to_bytes(split_memory_budget(state->config.mem_total_mb).hls_mb));
  return SharedAppState(std::move(state));
}

void known_hash_insert(const AppState& state, std::string_view link_or_hash) {
  state.known_hashes->insert_link(link_or_hash);
}

void known_hash_remove(const AppState& state, std::string_view link_or_hash) {
  state.known_hashes->remove_link(link_or_hash);
}

bool known_hash_contains(const AppState& state, std::string_view link_or_hash) {
  return state.known_hashes->contains_link(link_or_hash);
}

}  // namespace corvanta
