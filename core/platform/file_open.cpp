/*
 * Translates named options into open(2) flags and passes every open to the calls in force. The
 * narrower openers are fixed sets of options, except the regular-file one, which also checks the
 * type before and after opening.
 */
#include "core/platform/file_open.h"

#include <fcntl.h>

#include <cerrno>

#include "core/base/status_macros.h"
#include "core/platform/file_calls.h"

namespace velmora::platform {
namespace {

// Access is either reading or writing, never both.
int open_flags(const OpenOptions& options) {
  int flags = options.write ? O_WRONLY : O_RDONLY;
  if (options.create) flags |= O_CREAT;
  if (options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  if (options.no_controlling_terminal) flags |= O_NOCTTY;
  if (options.folder) flags |= O_DIRECTORY;
  return flags;
}

// A folder keeps its own error; any other non-regular file reads as one without permission.
std::expected<void, int> refuse_non_regular(const FileStatus& status) {
  if (status.is_regular()) return {};
  return std::unexpected(status.is_directory() ? EISDIR : EACCES);
}

}  // namespace

std::expected<UniqueFd, int> open_file(const std::string& path, const OpenOptions& options) {
  // The mode matters only when the flags include O_CREAT.
  return file_calls().open_file(path, open_flags(options), options.mode);
}

std::expected<UniqueFd, int> open_no_follow(const std::string& path) {
  return open_file(path, {.follow_links = false});
}

std::expected<UniqueFd, int> create_exclusive(const std::string& path, unsigned mode) {
  return open_file(path,
                   {.write = true, .create = true, .exclusive = true, .follow_links = false, .mode = mode});
}

std::expected<OpenedFile, int> open_regular_file(const std::string& path) {
  // Follows links, so a link to a regular file passes. A missing name already ends here with
  // ENOENT.
  VELMORA_TRY(const auto before, file_status(path));
  VELMORA_RETURN_IF_ERROR(refuse_non_regular(before));
  // If a FIFO takes the name after the first check, O_NONBLOCK lets the open return, and the
  // second check then refuses it.
  VELMORA_TRY(UniqueFd fd, open_file(path, {.non_blocking = true, .no_controlling_terminal = true}));
  VELMORA_TRY(const auto status, descriptor_status(fd.get()));
  VELMORA_RETURN_IF_ERROR(refuse_non_regular(status));
  // The status returned is the descriptor's, so it describes the very file that will be read,
  // unlike the one taken by name.
  return OpenedFile{std::move(fd), status};
}

}  // namespace velmora::platform
