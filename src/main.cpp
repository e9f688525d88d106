#include <malloc.h>

#include "startup/entry.hpp"

int main(int argc, char** argv) {
  // Large buffers (request bodies, .torrent data, downloads) get mappings of
  // their own that go back to the system when freed. Left to itself, glibc
  // raises both thresholds after the first large free, and every later large
  // buffer then stays in some thread's arena for good once freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Yet each heap keeps 8 MiB at its top: libtorrent reallocates a peer's
  // receive buffer (hundreds of KiB to a few MiB) on most socket reads, and
  // with nothing kept every one came as fresh zeroed pages, trimmed away
  // again a moment later (three times the CPU per streamed byte, half the
  // rate). Buffers larger than what the top holds are still mapped apart.
  mallopt(M_TOP_PAD, 8 * 1024 * 1024);
  return corvanta::run_process(argc, argv);
}
