// Any bytes as an indexer answer: every reader either fails or gives hits
// that keep the record's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "search/parse.hpp"

using namespace corvanta::search;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (Flavour f : {Flavour::Jackett, Flavour::Prowlarr, Flavour::Torznab}) {
    auto hits = parse_indexer_response(f, body);
    if (!hits) continue;
    if (hits->size() > kMaxItemsPerAnswer) std::abort();
    for (const SearchReleaseHit& h : *hits) {
      if (h.title.empty() || (!h.magnet && !h.link && !h.infoHash)) std::abort();
      if (h.infoHash && h.infoHash->size() != 40) std::abort();
    }
  }
  return 0;
}
