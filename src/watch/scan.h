#pragma once
// scan_watch_folder: the image files of a watch folder with their signatures, depth-first,
// links never followed, at most 100,000 files.

#include <cstddef>
#include <set>
#include <string>

#include "src/watch/watch_folder.h"

namespace velmora::watch {

inline constexpr std::size_t kMaxSnapshotFiles = 100'000;

// Keys are `folder` as given joined with the path below it; files whose extension is jpg, jpeg,
// png, webp, tif or tiff (any case) and whose last write is not before 1970. Never fails: what
// cannot be read is left out.
FolderSnapshot scan_watch_folder(const std::string& folder, bool recursive);

// The same snapshot; `complete` tells whether it holds every such file of the folder: false when
// the limit left one out, or a folder or an entry that is there could not be read.
FolderSnapshot scan_watch_folder(const std::string& folder, bool recursive, bool& complete);

// Brings `snapshot`, a complete scan of `folder` before the files at `paths` changed, up to date by
// looking at those paths again (a folder among them with everything below it, when `recursive`).
// Their keys and those of files below them are added to `touched`. False when a path could not be
// looked at or the limit would cut the folder: then only a new scan gives the snapshot.
bool rescan_paths(FolderSnapshot& snapshot, const std::string& folder, bool recursive,
                  const std::set<std::string>& paths, std::set<std::string>& touched);

// "size:nanoseconds since 1970".
std::string file_signature(std::uint64_t size, std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace velmora::watch
