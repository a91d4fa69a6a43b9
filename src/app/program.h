#pragma once
// run_program: the process entry. "--cli" anywhere runs the command-line mode, else
// "--velmora-worker" anywhere runs a worker, else the default mode (the window, or the test
// driver's command loop) runs.

#include <functional>
#include <string>
#include <vector>

namespace velmora::app {

enum class RunMode { kCli, kWorker, kDefault };

// Compares every argument, the program path included, exactly.
RunMode select_run_mode(const std::vector<std::string>& args);

// Returns the exit code: 0, or 1 after a command-line failure (its text and "\n" on standard
// error). A worker ends the process itself. `default_mode` gets argc and argv unchanged.
int run_program(int argc, char** argv, const std::function<int(int, char**)>& default_mode);

}  // namespace velmora::app
