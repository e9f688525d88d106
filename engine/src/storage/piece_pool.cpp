#include "storage/piece_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

constexpr std::int64_t kUnlimitedSpare = kMaxSpareBytes;
// Buffers made ready ahead of the network thread's need.
constexpr std::int64_t kWarmBytes = 16 * 1048576LL;
constexpr int kWarmMinBuffers = 2;
constexpr int kWarmMaxBuffers = 8;
// However small the pieces, the list stays short enough to scan under the lock.
constexpr std::size_t kMaxSpares = 64;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = 2 * 1048576;

struct Spare {
  char* buffer;
  int size;
  bool warmed;  // made ready by warming, not handed back by a piece
};

// A leaf lock: nothing is called while it is held.
struct Pool {
  std::mutex mutex;
  std::vector<Spare> spares;  // most recently returned last
  std::int64_t bytes = 0;
  std::int64_t limit = kUnlimitedSpare;
  clock_type::time_point last_take = clock_type::now();
  std::uint64_t fresh = 0;
  // Whether the last take of `warm_size` found no handed-back buffer.
  int warm_size = 0;
  bool warm_wanted = false;
  bool warming = false;
  std::uint64_t handed_back_takes = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: pieces may outlive statics
  return *p;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Buffers of a megabyte and more are mapped straight from the system: freed,
// they go back at once. Through malloc, a raised mmap threshold let freed
// piece buffers stay in its free lists, resident, long after eviction.
constexpr std::size_t kMapAtLeast = 1048576;

char* allocate(int size) {
  const std::size_t n = static_cast<std::size_t>(std::max(size, 1));
#ifdef __linux__
  if (n >= kMapAtLeast) {
    const std::size_t len = round_up(n, kPage);
    // Whole huge pages fault in once per 2 MiB instead of once per 4 KiB.
    const bool huge = len % kHugePage == 0;
    const std::size_t span = huge ? len + kHugePage : len;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    char* base = static_cast<char*>(raw);
    char* at = base;
    if (huge) {
      at = reinterpret_cast<char*>(round_up(reinterpret_cast<std::uintptr_t>(base), kHugePage));
      if (at > base) ::munmap(base, static_cast<std::size_t>(at - base));
      const std::size_t after = static_cast<std::size_t>(base + span - (at + len));
      if (after > 0) ::munmap(at + len, after);
#ifdef MADV_HUGEPAGE
      ::madvise(at, len, MADV_HUGEPAGE);
#endif
    }
    return at;
  }
#endif
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void release(char* buffer, int size) {
  if (buffer == nullptr) return;
#ifdef __linux__
  const std::size_t n = static_cast<std::size_t>(std::max(size, 1));
  if (n >= kMapAtLeast) {
    ::munmap(buffer, round_up(n, kPage));
    return;
  }
#endif
  std::free(buffer);
}

std::int64_t room(const Pool& p) {
  return p.limit - bytes_in_use() - p.bytes;
}

// Whether one more spare of `size` fits the limit, the byte cap and the count.
bool fits(const Pool& p, int size) {
  return room(p) >= size && p.bytes + size <= std::max<std::int64_t>(kMaxSpareBytes, 2LL * size) &&
         p.spares.size() < kMaxSpares;
}

}  // namespace

void PieceBufferRelease::operator()(char* buffer) const noexcept {
  if (buffer == nullptr) return;
  auto& p = pool();
  Spare oldest{nullptr, 0, false};
  bool kept = false;
  {
    std::lock_guard lock(p.mutex);
    // A full list gives up its oldest spare for the buffer coming back: the
    // next piece takes the newest, so an old one would only sit there.
    if (size > 0 && room(p) >= size && !fits(p, size) && !p.spares.empty() &&
        p.spares.front().size == size) {
      oldest = p.spares.front();
      p.spares.erase(p.spares.begin());
      p.bytes -= size;
    }
    if (size > 0 && fits(p, size)) {
      try {
        p.spares.push_back({buffer, size, false});
        p.bytes += size;
        kept = true;
      } catch (...) {
      }
    }
  }
  if (oldest.buffer != nullptr) release(oldest.buffer, oldest.size);
  if (!kept) release(buffer, size);
}

PieceBuffer take_piece_buffer(int size) {
  auto& p = pool();
  std::vector<Spare> drop;
  char* found = nullptr;
  bool warmed = false;
  {
    std::lock_guard lock(p.mutex);
    p.last_take = clock_type::now();
    for (auto it = p.spares.rbegin(); it != p.spares.rend(); ++it) {
      if (it->size != size) continue;
      found = it->buffer;
      warmed = it->warmed;
      p.bytes -= size;
      p.spares.erase(std::next(it).base());
      break;
    }
    p.warm_size = size;
    p.warm_wanted = found == nullptr || warmed;
    if (found != nullptr && !warmed) ++p.handed_back_takes;
    if (found == nullptr) ++p.fresh;
    // Spares of other sizes give way once in-use bytes need their room.
    while (!p.spares.empty() && room(p) < 0) {
      drop.push_back(p.spares.front());
      p.bytes -= p.spares.front().size;
      p.spares.erase(p.spares.begin());
    }
  }
  for (const Spare& d : drop) release(d.buffer, d.size);
  return PieceBuffer(found ? found : allocate(size), PieceBufferRelease{size});
}

void set_spare_limit(std::int64_t limit) {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  p.limit = limit > 0 ? limit : kUnlimitedSpare;
}

void trim_spare_buffers(std::int64_t idle_ms) {
  auto& p = pool();
  const auto cut = clock_type::now() - std::chrono::milliseconds(idle_ms);
  std::vector<Spare> drop;
  {
    std::lock_guard lock(p.mutex);
    // While pieces are being made the list stays: its few buffers are the
    // reserve that keeps the next piece off fresh memory.
    const bool idle = p.last_take < cut;
    std::erase_if(p.spares, [&](const Spare& s) {
      if (!idle && room(p) >= 0) return false;
      drop.push_back(s);
      p.bytes -= s.size;
      return true;
    });
  }
  for (const Spare& d : drop) release(d.buffer, d.size);
}

void warm_spare_buffers(int size) {
  if (size <= 0) return;
  auto& p = pool();
  int want = 0;
  std::uint64_t handed_back = 0;
  {
    std::lock_guard lock(p.mutex);
    if (p.warming || !p.warm_wanted || p.warm_size != size) return;
    handed_back = p.handed_back_takes;
    const int have = static_cast<int>(
        std::count_if(p.spares.begin(), p.spares.end(), [&](const Spare& s) { return s.size == size; }));
    const auto target = std::clamp<std::int64_t>(kWarmBytes / size, kWarmMinBuffers, kWarmMaxBuffers);
    want = static_cast<int>(target) - have;
    if (want <= 0 || !fits(p, size)) return;
    p.warming = true;
    p.warm_wanted = false;
  }
  for (int i = 0; i < want; ++i) {
    {
      // Evicted buffers serve the pieces now: stop making fresh ones.
      std::lock_guard lock(p.mutex);
      if (p.handed_back_takes != handed_back) break;
    }
    char* b = nullptr;
    try {
      b = allocate(size);
    } catch (...) {
      break;
    }
    // One write a page faults the whole buffer in here, not on the network thread.
    for (std::size_t at = 0; at < static_cast<std::size_t>(size); at += kPage) b[at] = 0;
    std::lock_guard lock(p.mutex);
    ++p.fresh;
    if (!fits(p, size)) {
      release(b, size);
      break;
    }
    try {
      // Under the handed-back buffers: those are taken first.
      p.spares.insert(p.spares.begin(), {b, size, true});
      p.bytes += size;
    } catch (...) {
      release(b, size);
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

bool spares_warming() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.warming;
}

std::uint64_t fresh_buffer_count() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.fresh;
}

std::size_t spare_count() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.spares.size();
}

}  // namespace cv::engine
