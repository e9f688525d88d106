/*
 * Tunes the allocator before run_process, whose result becomes the exit status.
 */
#include "platform/platform.hpp"
#include "startup/entry.hpp"

int main(int argc, char** argv) {
  corvanta::platform::tune_allocator();
  return corvanta::run_process(argc, argv);
}
