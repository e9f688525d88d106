#pragma once
// Segment plans already found, by "<hash>:<file index>", shared and never
// changed once stored. At most 256: a new key into a full cache first
// removes one other entry. The lock is held only for the map operation.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "keyframes/segment_plan.hpp"

namespace corvanta::media {

using SharedPlan = std::shared_ptr<const SegmentPlan>;

class PlanCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  SharedPlan find(const std::string& key) const;
  void insert(const std::string& key, SharedPlan plan);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, SharedPlan> plans_;
};

}  // namespace corvanta::media
