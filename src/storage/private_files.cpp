/*
 * Makes sure a folder belongs to the current user and is closed to others, and reads and replaces
 * files with care for links and crashes. The folder function looks at the path, creates it, then
 * judges whatever stands there. The other two do not call it, so a caller who wants a private
 * folder around the files runs it first. System failures come back as text made from an error
 * number.
 */
#include "src/storage/private_files.h"

#include <cerrno>
#include <filesystem>

#include "core/platform/current_process.h"
#include "core/platform/file_io.h"
#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/file_sync.h"
#include "core/platform/os_error.h"
#include "core/platform/process_io.h"
#include "src/storage/messages.h"

namespace velmora::storage {
namespace {

std::unexpected<std::string> os_error(int code) {
  return std::unexpected(platform::os_error_text(code));
}

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::string& folder) {
  std::filesystem::path path(folder);
  // A failed lookup is no error here, since the folder may not exist yet. A link is refused before
  // any parent is created.
  if (auto before = platform::link_status(folder); before && before->is_link()) {
    return std::unexpected(std::string(kCacheFolderIsLink));
  }
  // A bare name such as "cache" has no parent, so there is nothing to create above it.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return os_error(error.value());
  }
  // EEXIST passes because the checks below decide whether the existing entry will do.
  if (auto made = platform::make_folder(folder, 0700); !made && made.error() != EEXIST)
    return os_error(made.error());
  // Checked again after creating: whatever stands at the path now is what gets used.
  const auto info = platform::link_status(folder);
  if (!info) return os_error(info.error());
  if (info->is_link()) return std::unexpected(std::string(kCacheFolderIsLink));
  if (!info->is_directory()) return os_error(ENOTDIR);
  const std::uint32_t user = platform::current_user_id();
  if (info->owner != user) return std::unexpected(std::string(kCacheFolderNotOwned));
  // An existing folder of ours that others may read or enter is made private. The mode is set
  // on the folder that was opened, so a swap of the path after the checks changes nothing else.
  if ((info->permissions & 077) != 0) {
    // A mode of 0755 comes here because 0755 & 077 is 055; 0700 gives 0 and skips the block.
    auto fd = platform::open_file(folder, {.follow_links = false, .folder = true});
    if (!fd) return os_error(fd.error());
    const auto opened = platform::descriptor_status(fd->get());
    if (!opened) return os_error(opened.error());
    // The same id shows that the opened folder is the one checked above and not another put at the
    // path in between.
    if (opened->id != info->id || opened->owner != user) {
      return std::unexpected(std::string(kCacheFolderNotOwned));
    }
    if (auto set = platform::set_permissions(fd->get(), 0700); !set) return os_error(set.error());
  }
  return {};
}

std::expected<std::string, std::string> read_file_nofollow(const std::string& path) {
  auto fd = platform::open_no_follow(path);
  if (!fd) return os_error(fd.error());
  const auto info = platform::descriptor_status(fd->get());
  if (!info) return os_error(info.error());
  // The type is asked of the open descriptor, so it holds for the very file that is read next.
  // Whatever is not a regular file gets the EISDIR text.
  if (!info->is_regular()) return os_error(EISDIR);
  return platform::read_to_end(fd->get());
}

std::expected<void, std::string> write_file_replacing(const std::string& path, const std::string& bytes) {
  std::filesystem::path target(path);
  // For "/c/a.json" in process 42 the first name tried is "/c/.a.json.42.0.tmp". It lies in the
  // target's own folder because a rename cannot cross file systems.
  std::string stem = (target.parent_path() / ("." + target.filename().string() + "." +
                                              std::to_string(platform::current_process_id()) + "."))
                         .string();
  for (int attempt = 0;; ++attempt) {
    std::string temp = stem + std::to_string(attempt) + ".tmp";
    auto fd = platform::create_exclusive(temp, 0600);
    if (!fd) {
      // A name already taken is left alone and the next number tried; after attempts 0 to 100 the
      // error is returned.
      if (fd.error() == EEXIST && attempt < 100) continue;
      return os_error(fd.error());
    }
    // Used only once the temporary file has been created here, so it never removes one made by
    // somebody else.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      platform::remove_file(temp);
      return std::unexpected(std::move(text));
    };
    if (auto written = platform::write_all(fd->get(), bytes); !written)
      return fail(std::move(written.error()));
    // The bytes reach the disk before the name does, or a crash could leave the name on an
    // empty file.
    if (auto synced = platform::sync_file(fd->get()); !synced)
      return fail(platform::os_error_text(synced.error()));
    // Closed before the rename, so that an error reported only at closing still leaves the old
    // file in place.
    if (auto closed = platform::close_file(std::move(*fd)); !closed)
      return fail(platform::os_error_text(closed.error()));
    if (auto renamed = platform::rename_file(temp, path); !renamed)
      return fail(platform::os_error_text(renamed.error()));
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    // By now the new bytes already stand under `path` and the temporary name is gone, so a failure
    // here is reported without the cleanup.
    if (auto synced = platform::sync_folder(folder); !synced) return os_error(synced.error());
    return {};
  }
}

}  // namespace velmora::storage
