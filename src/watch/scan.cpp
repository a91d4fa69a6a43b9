#include "src/watch/scan.h"

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "core/engine/naming.h"
#include "core/json/utf8.h"
#include "core/platform/file_status.h"
#include "core/platform/folder_listing.h"

namespace velmora::watch {
namespace {

std::string join(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  return path;
}

bool watched_extension(const std::string& name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = engine::path_text(std::string_view(name).substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 6> kKept = {"jpg", "jpeg", "png", "webp", "tif", "tiff"};
  for (std::string_view k : kKept) {
    if (ext == k) return true;
  }
  return false;
}

}  // namespace

std::string file_signature(std::uint64_t size, std::int64_t seconds, std::int64_t nanoseconds) {
  // seconds × 10^9 + nanoseconds in decimal, without the overflow of a 64-bit product.
  std::string time = std::to_string(nanoseconds);
  if (seconds > 0) time = std::to_string(seconds) + std::string(9 - time.size(), '0') + time;
  return std::to_string(size) + ":" + time;
}

FolderSnapshot scan_watch_folder(const std::string& folder, bool recursive) {
  ScanGaps gaps;
  return scan_watch_folder(folder, recursive, gaps);
}

FolderSnapshot scan_watch_folder(const std::string& folder, bool recursive, ScanGaps& gaps,
                                 std::size_t limit) {
  FolderSnapshot snapshot;
  std::vector<std::string> stack{folder};
  bool full = false;
  bool cut = false;
  bool unread = false;
  while (!stack.empty() && !cut) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    auto listed = platform::visit_folder(current, [&](const platform::FolderEntry& entry) {
      if (entry.is_link) return true;
      // No text path can name it: a job would fail on it at every pass.
      if (!json::is_valid_utf8(entry.name)) return true;
      if (entry.is_directory) {
        if (recursive) stack.push_back(join(current, entry.name));
        return true;
      }
      if (!entry.status_read) {
        // Perhaps an image that is there: not every file of the folder is known.
        if (watched_extension(entry.name)) unread = true;
        return true;
      }
      // A FIFO or device named like an image would block whoever opens it.
      if (!entry.is_regular || !watched_extension(entry.name) || entry.modified.seconds < 0) return true;
      // Once the snapshot is full, the next file that would be kept shows that the limit cut one.
      if (full) {
        cut = true;
        return false;
      }
      snapshot[engine::path_text(join(current, entry.name))] =
          file_signature(entry.size, entry.modified.seconds, entry.modified.nanoseconds);
      full = snapshot.size() >= limit;
      return true;
    });
    // A folder that is gone, or whose path is too long to name, holds nothing that could be seen.
    if (!listed && current.size() < PATH_MAX && platform::link_status(current)) unread = true;
  }
  gaps = ScanGaps{.cut = cut, .unread = unread};
  return snapshot;
}

bool rescan_paths(FolderSnapshot& snapshot, const std::string& folder, bool recursive,
                  const std::set<std::string>& paths, std::set<std::string>& touched, bool& cut,
                  std::size_t limit) {
  const std::string below_folder = folder.ends_with('/') ? folder : folder + "/";
  for (const std::string& path : paths) {
    if (!path.starts_with(below_folder) || path.size() == below_folder.size()) continue;
    const std::string_view name = std::string_view(path).substr(path.find_last_of('/') + 1);
    // The scan never enters a name that is no text, so nothing below one is in the snapshot.
    if (!json::is_valid_utf8(path)) continue;
    if (!recursive && path.find('/', below_folder.size()) != std::string::npos) continue;
    // What was there under this name, a file or a folder with its files, is looked at anew.
    const std::string prefix = path + "/";
    for (auto it = snapshot.lower_bound(prefix); it != snapshot.end() && it->first.starts_with(prefix);) {
      touched.insert(it->first);
      it = snapshot.erase(it);
    }
    touched.insert(path);
    snapshot.erase(path);
    const auto status = platform::link_status(path);
    if (!status) {
      if (status.error() == ENOENT || status.error() == ENOTDIR) continue;
      return false;
    }
    if (status->is_directory()) {
      if (!recursive) continue;
      ScanGaps gaps;
      FolderSnapshot below = scan_watch_folder(path, true, gaps, limit);
      if (gaps.unread) return false;
      cut = cut || gaps.cut;
      for (auto& [key, signature] : below) {
        touched.insert(key);
        snapshot.insert_or_assign(key, std::move(signature));
      }
    } else if (status->is_regular() && watched_extension(std::string(name)) &&
               status->modified.seconds >= 0) {
      snapshot[path] = file_signature(status->size, status->modified.seconds, status->modified.nanoseconds);
    }
  }
  return true;
}

}  // namespace velmora::watch
