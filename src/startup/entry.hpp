#pragma once
// Process entry: command line, configuration, run mode and exit status.

namespace corvanta {

// Runs the whole process and gives its exit status: 0 normal end or version,
// 2 bad command line or configuration, 1 when the run mode fails.
int run_process(int argc, char** argv);

}  // namespace corvanta
