#pragma once
// Reading from a descriptor (a part, or a part at an offset), moving its position, and closing
// it with the error the close reports. Interrupted calls are resumed; failures give the error number.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "core/platform/process_io.h"

namespace velmora::platform {

// Reads up to `size` bytes into `buffer`; 0 at the end of the file.
std::expected<std::size_t, int> read_some(int fd, void* buffer, std::size_t size);

// Reads up to `size` bytes from `offset` without moving the descriptor's position; 0 at the end.
std::expected<std::size_t, int> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Moves the position of `fd` to `offset` from the start.
std::expected<void, int> seek_to(int fd, std::uint64_t offset);

// Closes `fd` now; a failure of the close itself (a delayed write error) is reported.
std::expected<void, int> close_file(UniqueFd fd);

}  // namespace velmora::platform
