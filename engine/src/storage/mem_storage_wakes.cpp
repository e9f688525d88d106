// Wake-ups of readers that wait for a piece without a thread of their own.
#include "storage/mem_storage.hpp"

#include "storage/mem_globals.hpp"

namespace cv::engine {

PiecePtr MemStorage::readable_locked(int index) {
  if (closed_ || !valid(index)) return nullptr;
  auto& slot = slots_[static_cast<std::size_t>(index)];
  if (!slot || !slot->verified) return nullptr;
  slot->last_use = next_use_stamp();
  return slot;
}

PiecePtr MemStorage::readable_piece(int index) {
  std::lock_guard lock(mutex_);
  return readable_locked(index);
}

PiecePtr MemStorage::piece_or_arm(int index, std::uint64_t reader, std::function<void()> wake) {
  std::vector<std::function<void()>> replaced;
  PiecePtr piece;
  {
    std::lock_guard lock(mutex_);
    piece = readable_locked(index);
    const auto old = wakes_.find(reader);
    if (old != wakes_.end()) {
      replaced.push_back(std::move(old->second.wake));
      wakes_.erase(old);
    }
    // Closed or out of range: nothing would ever fire it, so it fires now
    // and the reader looks again (and finds the storage closed).
    if (!piece && wake) {
      if (closed_ || !valid(index) || stopping())
        replaced.push_back(std::move(wake));
      else
        wakes_[reader] = ArmedWake{index, std::move(wake)};
    }
  }
  fire(std::move(replaced));
  return piece;
}

void MemStorage::disarm(std::uint64_t reader) {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(mutex_);
    const auto it = wakes_.find(reader);
    if (it == wakes_.end()) return;
    taken.push_back(std::move(it->second.wake));
    wakes_.erase(it);
  }
  fire(std::move(taken));
}

std::size_t MemStorage::armed_wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_.size();
}

std::vector<std::function<void()>> MemStorage::take_wakes_locked(bool all) {
  std::vector<std::function<void()>> out;
  for (auto it = wakes_.begin(); it != wakes_.end();) {
    const int index = it->second.piece;
    const bool ready = all || closed_ ||
                       (valid(index) && slots_[static_cast<std::size_t>(index)] &&
                        slots_[static_cast<std::size_t>(index)]->verified);
    if (!ready) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->second.wake));
    it = wakes_.erase(it);
  }
  return out;
}

void MemStorage::fire(std::vector<std::function<void()>> wakes) {
  for (auto& wake : wakes) {
    if (!wake) continue;
    try {
      wake();
    } catch (...) {
      // A wake-up only posts to its waiter; nothing to undo here.
    }
  }
}

}  // namespace cv::engine
