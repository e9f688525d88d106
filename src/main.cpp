#include "startup/entry.hpp"

int main(int argc, char** argv) { return corvanta::run_process(argc, argv); }
