#include "core/platform/file_sync.h"

#include <unistd.h>

#include <cerrno>

#include "core/base/status_macros.h"
#include "core/platform/file_open.h"

namespace velmora::platform {

std::expected<void, int> sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> sync_folder(const std::string& folder) {
  VELMORA_TRY(const UniqueFd fd, open_file(folder, {.folder = true}));
  return sync_file(fd.get());
}

}  // namespace velmora::platform
