#include "core/platform/dir_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/status_macros.h"
#include "core/platform/file_calls.h"
#include "core/platform/folder_listing.h"
#include "core/platform/messages.h"
#include "core/platform/os_error.h"

namespace velmora::platform {
namespace {

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kRootMask = kChanges | IN_ONLYDIR;
constexpr std::uint32_t kBelowMask = kChanges | IN_ONLYDIR | IN_DONT_FOLLOW;

// Changes to it are seen by polling it for priority data.
constexpr const char* kMountTable = "/proc/self/mountinfo";

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

bool at_or_below(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(join(folder, ""));
}

// Errors that only mean a folder cannot be watched by us (gone, replaced, not ours to read, a
// path too long to name): it cannot be scanned either, so it is passed over.
bool passed_over(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP || error == EPERM ||
         error == ENAMETOOLONG;
}

// Which folder `path` leads to now; nothing when it leads nowhere.
FileId folder_id(const std::string& path, bool follow) {
  const auto status = follow ? file_status(path) : link_status(path);
  return status ? status->id : FileId{};
}

}  // namespace

std::expected<std::unique_ptr<DirWatcher>, std::string> DirWatcher::create(DirWatchHandler handler) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(os_error_text(errno));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(os_error_text(errno));
  // Without the mount table a mount over a watched folder goes unnoticed; changes still are seen.
  auto mounts = file_calls().open_file(kMountTable, O_RDONLY, 0);
  return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(handler), std::move(inotify), std::move(wake),
                                                    mounts ? std::move(*mounts) : UniqueFd()));
}

DirWatcher::DirWatcher(DirWatchHandler handler, UniqueFd inotify, UniqueFd wake, UniqueFd mounts)
    : handler_(std::move(handler)),
      inotify_(std::move(inotify)),
      wake_(std::move(wake)),
      mounts_(std::move(mounts)) {}

DirWatcher::~DirWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::expected<void, std::string> DirWatcher::start(const std::string& folder, bool recursive) {
  if (root_wd_ >= 0) return std::unexpected(std::string(kWatcherAlreadyStarted));
  const auto wd = file_calls().add_watch(inotify_.get(), folder, kRootMask);
  if (!wd) return std::unexpected(os_error_text(wd.error()));
  root_ = folder;
  root_wd_ = *wd;
  root_id_ = folder_id(folder, true);
  recursive_ = recursive;
  folders_[*wd] = Watched{folder, root_id_};
  if (recursive) {
    VELMORA_RETURN_IF_ERROR(add_tree(folder, true));
  }
  watching_.store(true);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    watching_.store(false);
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<void, std::string> DirWatcher::add_tree(const std::string& folder, bool starting) {
  std::expected<void, std::string> first_error;
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (current != root_) {
      const auto wd = file_calls().add_watch(inotify_.get(), current, kBelowMask);
      if (!wd) {
        if (passed_over(wd.error())) continue;
        std::string error = os_error_text(wd.error());
        if (starting) return std::unexpected(std::move(error));
        // Out of watches (ENOSPC) or memory: tried again until it can be watched.
        unwatched_.insert(current);
        if (first_error) first_error = std::unexpected(std::move(error));
        continue;
      }
      unwatched_.erase(current);
      folders_[*wd] = Watched{current, folder_id(current, false)};
    }
    (void)visit_folder(current, [&](const FolderEntry& entry) {
      if (entry.is_directory && !entry.is_link) stack.push_back(join(current, entry.name));
      return true;
    });
  }
  return first_error;
}

void DirWatcher::forget_tree(const std::string& folder) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->first != root_wd_ && at_or_below(it->second.path, folder)) {
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(unwatched_, [&](const std::string& path) { return at_or_below(path, folder); });
}

bool DirWatcher::rewatch_covered() {
  std::vector<std::string> covered;
  for (const auto& [wd, watched] : folders_) {
    if (wd != root_wd_ && folder_id(watched.path, false) != watched.id) covered.push_back(watched.path);
  }
  for (const std::string& path : covered) forget_tree(path);
  for (const std::string& path : covered) report(add_tree(path, false));
  return !covered.empty();
}

DirChanges DirWatcher::take_changes() {
  std::lock_guard lock(changes_mutex_);
  return std::exchange(changes_, DirChanges{});
}

void DirWatcher::note_changed(std::string path) {
  std::lock_guard lock(changes_mutex_);
  if (changes_.everything) return;
  changes_.paths.insert(std::move(path));
  if (changes_.paths.size() > kMaxChangedPaths) note_everything_locked();
}

void DirWatcher::note_everything() {
  std::lock_guard lock(changes_mutex_);
  note_everything_locked();
}

void DirWatcher::note_everything_locked() {
  changes_.everything = true;
  changes_.paths.clear();
}

void DirWatcher::report(const std::expected<void, std::string>& added) {
  if (!added) handler_(std::unexpected(added.error()));
}

bool DirWatcher::read_events(bool& changed) {
  alignas(inotify_event) char buffer[64 * 1024];
  bool overflow = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      handler_(std::unexpected(os_error_text(errno)));
      return false;
    }
    if (n == 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      changed = true;
      if (event->mask & IN_Q_OVERFLOW) {
        overflow = true;
        note_everything();
        continue;
      }
      if (event->wd == root_wd_ &&
          (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
        watching_.store(false);
        note_everything();
      }
      auto folder = folders_.find(event->wd);
      // A file system unmounted from a folder below uncovers the folder beneath: watch that one.
      if ((event->mask & IN_UNMOUNT) && event->wd != root_wd_ && folder != folders_.end()) {
        unwatched_.insert(folder->second.path);
        next_retry_ = {};
        note_everything();
      }
      if (event->mask & IN_IGNORED) {
        if (folder != folders_.end()) folders_.erase(folder);
        continue;
      }
      // A folder's own events are named in its parent's too.
      if (event->len == 0 || folder == folders_.end()) continue;
      std::string path = join(folder->second.path, event->name);
      if (recursive_ && (event->mask & IN_ISDIR)) {
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          report(add_tree(path, false));
        } else if (event->mask & IN_MOVED_FROM) {
          forget_tree(path);
        }
      }
      // Told only now, so that a new folder's files are looked at once it is watched.
      note_changed(std::move(path));
    }
  }
  // Lost events may have hidden new folders: walk the tree again (known folders keep their watch).
  if (overflow && recursive_ && watching_.load()) report(add_tree(root_, false));
  return true;
}

void DirWatcher::run() {
  using std::chrono::steady_clock;
  pollfd fds[3] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
  for (;;) {
    int timeout = -1;
    if (!unwatched_.empty() && watching_.load()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_retry_ - steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kUnwatchedRetry.count()));
    }
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      watching_.store(false);
      handler_(std::unexpected(os_error_text(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    bool changed = false;
    if (fds[0].revents != 0 && !read_events(changed)) {
      watching_.store(false);
      return;
    }
    if (fds[2].revents != 0) {
      // The mount table changed: a file system mounted over the folder, or over one below, hides
      // the folder that holds the watch.
      if (watching_.load() && folder_id(root_, true) != root_id_) {
        watching_.store(false);
        changed = true;
      }
      if (recursive_ && watching_.load() && rewatch_covered()) changed = true;
      if (changed) note_everything();
    }
    if (!unwatched_.empty() && watching_.load() && steady_clock::now() >= next_retry_) {
      // What changed inside a folder without a watch went unheard; now it may be watched, with
      // files that arrived meanwhile. Only those folders are to be looked at again.
      for (const std::string& folder : std::exchange(unwatched_, {})) {
        (void)add_tree(folder, false);
        note_changed(folder);
      }
      next_retry_ = steady_clock::now() + kUnwatchedRetry;
      changed = true;
    }
    if (changed) handler_({});
  }
}

}  // namespace velmora::platform
