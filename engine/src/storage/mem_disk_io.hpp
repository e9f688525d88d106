#pragma once
// libtorrent's disk layer kept entirely in memory: every torrent's pieces in
// one MemStorage, hashing on a small pool, every completion posted back to
// libtorrent's network io_context, writes held back over the process budget.
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/session_params.hpp>

#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"

namespace cv::engine {

class MemDiskIO final : public lt::disk_interface, public lt::buffer_allocator_interface {
 public:
  MemDiskIO(lt::io_context& ioc, int hash_threads, StopFlag stop);
  ~MemDiskIO() override;

  lt::storage_holder new_torrent(lt::storage_params const& p,
                                 std::shared_ptr<void> const& torrent) override;
  void remove_torrent(lt::storage_index_t) override;
  void async_read(lt::storage_index_t storage, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t flags = {}) override;
  bool async_write(lt::storage_index_t storage, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags = {}) override;
  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece,
                  lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const&,
                                     lt::storage_error const&)> handler) override;
  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset,
                   lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&,
                                      lt::storage_error const&)> handler) override;
  void async_move_storage(lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
                          std::function<void(lt::status_t, std::string const&,
                                             lt::storage_error const&)> handler) override;
  void async_release_files(lt::storage_index_t storage,
                           std::function<void()> handler = std::function<void()>()) override;
  void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler)
      override;
  void async_stop_torrent(lt::storage_index_t storage,
                          std::function<void()> handler = std::function<void()>()) override;
  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(std::string const&, lt::file_index_t,
                                            lt::storage_error const&)> handler) override;
  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override;
  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler)
      override;
  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override;
  void update_stats_counters(lt::counters& c) const override;
  std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override;
  void abort(bool wait) override;
  void submit_jobs() override;
  void settings_updated() override;

  void free_disk_buffer(char* b) override;

 private:
  StoragePtr storage_at(lt::storage_index_t index) const;
  template <class F>
  void post_handler(F&& f);
  // Runs a hashing job on the pool, or inline once aborted.
  template <class F>
  void run_job(F&& f);

  // Jobs other threads post to the network thread pass this gate; abort()
  // closes it before the session tears its io_context down.
  struct PostGate {
    std::mutex mutex;
    bool open = true;
  };
  void close_post_gate();

  lt::io_context& ioc_;
  std::shared_ptr<PostGate> post_gate_ = std::make_shared<PostGate>();
  StopFlag stop_;
  std::shared_ptr<ObserverQueue> observers_;
  boost::asio::thread_pool pool_;
  // Set by abort(); touched on libtorrent's network thread only.
  bool aborted_ = false;
  mutable std::mutex mutex_;
  std::vector<StoragePtr> table_;
  std::vector<int> free_slots_;
};

// The session's disk I/O constructor: one MemDiskIO per session.
lt::disk_io_constructor_type mem_disk_constructor(int hash_threads, StopFlag stop);

// Alert handler: a piece_finished alert makes that piece readable and
// evictable; every other alert is ignored.
void on_piece_finished(const lt::alert* alert);

}  // namespace cv::engine
