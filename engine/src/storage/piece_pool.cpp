#include "storage/piece_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "storage/mem_globals.hpp"

namespace cv::engine {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::int64_t kUnlimitedSpare = 64 * 1048576LL;
// Buffers made ready ahead of the network thread's need.
constexpr std::int64_t kWarmBytes = 16 * 1048576LL;
constexpr int kWarmMinBuffers = 2;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2 * 1048576;

struct Spare {
  char* buffer;
  int size;
  clock_type::time_point since;
};

// A leaf lock: nothing is called while it is held.
struct Pool {
  std::mutex mutex;
  std::vector<Spare> spares;  // most recently returned last
  std::int64_t bytes = 0;
  std::int64_t limit = kUnlimitedSpare;
  bool warming = false;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: pieces may outlive statics
  return *p;
}

char* allocate(int size) {
  const std::size_t n = static_cast<std::size_t>(std::max(size, 1));
  // Whole huge pages fault in once per 2 MiB instead of once per 4 KiB.
  const bool huge = n % kHugePage == 0;
  void* p = std::aligned_alloc(huge ? kHugePage : 64, huge ? n : (n + 63) / 64 * 64);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (huge) ::madvise(p, n, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
}

std::int64_t room(const Pool& p) {
  return p.limit - bytes_in_use() - p.bytes;
}

}  // namespace

void PieceBufferRelease::operator()(char* buffer) const noexcept {
  if (buffer == nullptr) return;
  auto& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (size > 0 && room(p) >= size) {
      try {
        p.spares.push_back({buffer, size, clock_type::now()});
        p.bytes += size;
        return;
      } catch (...) {
      }
    }
  }
  std::free(buffer);
}

PieceBuffer take_piece_buffer(int size) {
  auto& p = pool();
  std::vector<char*> drop;
  char* found = nullptr;
  {
    std::lock_guard lock(p.mutex);
    for (auto it = p.spares.rbegin(); it != p.spares.rend(); ++it) {
      if (it->size != size) continue;
      found = it->buffer;
      p.bytes -= size;
      p.spares.erase(std::next(it).base());
      break;
    }
    // Spares of other sizes give way once in-use bytes need their room.
    while (!p.spares.empty() && room(p) < 0) {
      drop.push_back(p.spares.front().buffer);
      p.bytes -= p.spares.front().size;
      p.spares.erase(p.spares.begin());
    }
  }
  for (char* b : drop) std::free(b);
  return PieceBuffer(found ? found : allocate(size), PieceBufferRelease{size});
}

void set_spare_limit(std::int64_t total) {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  p.limit = total > 0 ? total : kUnlimitedSpare;
}

void trim_spare_buffers(std::int64_t idle_ms) {
  auto& p = pool();
  const auto cut = clock_type::now() - std::chrono::milliseconds(idle_ms);
  std::vector<char*> drop;
  {
    std::lock_guard lock(p.mutex);
    std::erase_if(p.spares, [&](const Spare& s) {
      if (s.since > cut && room(p) >= 0) return false;
      drop.push_back(s.buffer);
      p.bytes -= s.size;
      return true;
    });
  }
  for (char* b : drop) std::free(b);
}

void warm_spare_buffers(int size) {
  if (size <= 0) return;
  auto& p = pool();
  int want = 0;
  {
    std::lock_guard lock(p.mutex);
    if (p.warming) return;
    const int have = static_cast<int>(
        std::count_if(p.spares.begin(), p.spares.end(), [&](const Spare& s) { return s.size == size; }));
    want = std::max<int>(kWarmMinBuffers, static_cast<int>(kWarmBytes / size)) - have;
    if (want <= 0 || room(p) < size) return;
    p.warming = true;
  }
  for (int i = 0; i < want; ++i) {
    char* b = nullptr;
    try {
      b = allocate(size);
    } catch (...) {
      break;
    }
    // One write a page faults the whole buffer in here, not on the network thread.
    for (std::size_t at = 0; at < static_cast<std::size_t>(size); at += kPage) b[at] = 0;
    std::lock_guard lock(p.mutex);
    if (room(p) < size) {
      std::free(b);
      break;
    }
    try {
      p.spares.insert(p.spares.begin(), {b, size, clock_type::now()});
      p.bytes += size;
    } catch (...) {
      std::free(b);
      break;
    }
  }
  std::lock_guard lock(p.mutex);
  p.warming = false;
}

std::int64_t spare_bytes() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.bytes;
}

}  // namespace cv::engine
