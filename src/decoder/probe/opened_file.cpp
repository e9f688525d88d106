/*
 * Maps a requested file index to the file it opens, or to the index under which that file is
 * shared.
 */
#include "decoder/probe/opened_file.hpp"

#include "ffi/engine_ops.hpp"

namespace corvanta::decoder {

const TorrentFileStat* opened_file(const std::vector<TorrentFileStat>& files, std::uint32_t index) {
  if (files.size() == 1) return &files.front();
  for (const auto& f : files)
    if (f.id == index) return &f;
  return nullptr;
}

boost::asio::awaitable<std::uint32_t> opened_file_index(SharedEngine engine, std::string hash,
                                                        std::uint32_t index) {
  // Index 1 comes out as 1 on either branch below, so the engine is not asked.
  if (index == 1 || !engine) co_return index;
  auto status = co_await get_engine_torrent(std::move(engine), std::move(hash), 0);
  co_return status && status->file_stats.size() == 1 ? 1 : index;
}

}  // namespace corvanta::decoder
