/*
 * Sends both syncs through the calls in force, first opening a folder read-only because fsync
 * takes a descriptor, not a name.
 */
#include "core/platform/file_sync.h"

#include "core/base/status_macros.h"
#include "core/platform/file_calls.h"
#include "core/platform/file_open.h"

namespace velmora::platform {

std::expected<void, int> sync_file(int fd) {
  return file_calls().sync(fd);
}

std::expected<void, int> sync_folder(const std::string& folder) {
  VELMORA_TRY(const UniqueFd fd, open_file(folder, {.folder = true}));
  return sync_file(fd.get());
}

}  // namespace velmora::platform
