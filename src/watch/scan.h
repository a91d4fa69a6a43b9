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

// What a scan could not see.
struct ScanGaps {
  bool cut = false;     // the limit left out a file that is there
  bool unread = false;  // a folder or an entry that is there could not be read
};

// The same snapshot of at most `limit` files, and what it leaves out of the folder.
FolderSnapshot scan_watch_folder(const std::string& folder, bool recursive, ScanGaps& gaps,
                                 std::size_t limit = kMaxSnapshotFiles);

// Brings `snapshot`, a scan of `folder` before the files at `paths` changed, up to date by looking
// at those paths again (a folder among them with everything below it, when `recursive`). Their
// keys and those of files below them are added to `touched`; `cut` is set when `limit` left a
// file of such a folder out. The snapshot may end above the limit: the caller bounds it. False
// when a path or a folder below could not be read: then only a new scan gives the snapshot.
bool rescan_paths(FolderSnapshot& snapshot, const std::string& folder, bool recursive,
                  const std::set<std::string>& paths, std::set<std::string>& touched, bool& cut,
                  std::size_t limit = kMaxSnapshotFiles);

// "size:nanoseconds since 1970".
std::string file_signature(std::uint64_t size, std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace velmora::watch
