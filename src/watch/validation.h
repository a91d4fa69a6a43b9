#pragma once
// validate_watch_folder: whether a watch folder may be watched at all, and its output folder
// made ready. The first failing check's text, in this order: identifier, automation settings,
// source folder, originals kept, absolute output, output created and kept apart from the source.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/watch/messages.h"
#include "src/watch/watch_folder.h"

namespace velmora::watch {

inline constexpr std::size_t kMaxWatchIdBytes = 40;

// Creates the output folder with its parents once every earlier check has passed; the system's
// error text when the source or output folder cannot be resolved or the output not created.
std::expected<void, std::string> validate_watch_folder(const WatchFolder& folder);

// No enabled folder's output lies within another enabled folder's source, or the reverse, so that
// no folder's jobs feed another's; kFoldersFeedEachOther otherwise. Run after every entry was
// validated, so the folders normally exist; of one that does not, what exists is compared.
std::expected<void, std::string> check_folders_apart(const std::vector<WatchFolder>& folders);

// 1 to 40 bytes of ASCII letters, digits and "-".
bool valid_watch_id(std::string_view id);

// `path` equals `base` or lies below it, compared by whole components.
bool lies_within(const std::string& path, const std::string& base);

}  // namespace velmora::watch
