#pragma once
// The per-file export the benchmark measures: the engine's render (decode, operations) and its
// JPEG encoder, written to <output>/<stem>.jpg. The same code runs in the worker and in-process.

#include "src/jobs/file_export.h"

namespace velmora::bench {

std::expected<jobs::FileExport, std::string> bench_export(const std::string& path, const Pipeline& pipeline);

}  // namespace velmora::bench
