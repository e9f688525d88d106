#pragma once
// The indexer API flavours search remembers per source, kept here so the
// settings and source writers can forget them without knowing search.
#include <map>
#include <mutex>
#include <string>

namespace corvanta::net_guard {

template <class Flavour>
struct FlavourCache {
  std::mutex mutex;
  std::map<std::string, Flavour> entries;  // base URL + "|" + lower-case kind
};

template <class Flavour>
void clear_flavour_cache(FlavourCache<Flavour>& cache) {
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace corvanta::net_guard
