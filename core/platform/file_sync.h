#pragma once
// Making written data durable: flushing a file, or a folder's entries, to the storage device.

#include <expected>
#include <string>

namespace velmora::platform {

// Flushes the file open on `fd` (data and status) to the device; or the error number.
std::expected<void, int> sync_file(int fd);

// Flushes `folder`'s entries, so that names made or renamed in it survive a crash.
std::expected<void, int> sync_folder(const std::string& folder);

}  // namespace velmora::platform
