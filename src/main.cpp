#include <malloc.h>

#include "startup/entry.hpp"

int main(int argc, char** argv) {
  // Large buffers (request bodies, .torrent data, downloads) get mappings of
  // their own that go back to the system when freed. Left to itself, glibc
  // raises both thresholds after the first large free, and every later large
  // buffer then stays in some thread's arena for good once freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  return corvanta::run_process(argc, argv);
}
