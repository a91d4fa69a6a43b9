// The worker of the benchmark: worker mode with the benchmark's export.
#include "bench/jobs/bench_export.h"
#include "src/jobs/worker.h"

int main() {
  velmora::jobs::WorkerIo io = velmora::jobs::process_worker_io();
  io.process = velmora::bench::bench_export;
  velmora::jobs::run_worker_mode(std::move(io));
}
