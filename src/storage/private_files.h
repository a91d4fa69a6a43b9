#pragma once
// Files and folders that belong to the current user alone: the cache folder is created 0700
// and refused unless the user owns it; records are read without following links and written
// through a temporary file that is renamed over the final name.

#include <expected>
#include <string>

namespace velmora::storage {

// Creates `folder` (mode 0700) and any missing parents; an existing one of ours that others may
// read or enter is set to 0700. Fails when it is a symbolic link
// ("Cache directory cannot be a symlink"), not a folder, or owned by another user.
std::expected<void, std::string> ensure_private_folder(const std::string& folder);

// The whole content of `path`; a symbolic link fails instead of being followed.
std::expected<std::string, std::string> read_file_nofollow(const std::string& path);

// Replaces `path` with `bytes` atomically: an exclusively created temporary file beside it
// (mode 0600), synced, then a rename and a sync of the folder. A crash never leaves a
// half-written record under `path`, and once it returns the record survives one.
std::expected<void, std::string> write_file_replacing(const std::string& path, const std::string& bytes);

}  // namespace velmora::storage
