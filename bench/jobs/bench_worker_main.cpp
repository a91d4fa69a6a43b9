// The worker of the benchmark: worker mode with the benchmark's plain export, or with the engine's
// full per-file export when started with --engine-export.
#include <cstring>

#include "bench/jobs/bench_export.h"
#include "src/jobs/worker.h"

int main(int argc, char** argv) {
  velmora::jobs::WorkerIo io = velmora::jobs::process_worker_io();
  const bool engine = argc > 2 && std::strcmp(argv[2], "--engine-export") == 0;
  if (!engine) io.process = velmora::bench::bench_export;
  velmora::jobs::run_worker_mode(std::move(io));
}
