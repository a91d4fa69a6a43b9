#pragma once
// How many files a worker processes at once: from cpuThreads, workers and the processor count,
// lowered so that the largest image of the job fits memoryMb that many times.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::jobs {

// max(1, min(A, B)): A = cpuThreads when set, else the cores; B = min(workers, 16) when set,
// else min(cores, 4). A core count of 0 counts as 1.
std::uint64_t worker_thread_count(std::uint64_t cores, std::uint64_t workers, std::uint64_t cpu_threads);

// Lowers `threads` to what fits memoryMb (0: no cap) when each file may need `peak_bytes`.
std::uint64_t memory_capped_thread_count(std::uint64_t threads, std::uint64_t memory_mb,
                                         std::optional<std::uint64_t> peak_bytes);

// Width × height × 16 of the largest image among `paths`, read from the headers of the files
// whose extension names a decodable format; nothing when none is readable.
std::optional<std::uint64_t> estimate_peak_image_bytes(const std::vector<std::string>& paths);

}  // namespace velmora::jobs
