#pragma once
// The inspection cache's key: SipHash-1-3 (key of sixteen zero bytes) over the image path, its
// size, its last-write time and the preview edge, and the record file name made from it.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::storage {

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
uint64_t siphash13(std::string_view data, uint64_t k0 = 0, uint64_t k1 = 0);

// `modified_filetime` counts 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t cache_key(std::string_view path, uint64_t size, uint64_t modified_filetime, uint32_t max_edge);

// Seconds and nanoseconds since 1970 as 100-ns intervals since 1601; earlier times give 0.
uint64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds);

// Lower-case hexadecimal without leading zeros, then ".json".
std::string cache_record_name(uint64_t key);

}  // namespace velmora::storage
