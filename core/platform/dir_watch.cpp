#include "core/platform/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "core/base/status_macros.h"
#include "core/platform/folder_listing.h"
#include "core/platform/messages.h"
#include "core/platform/os_error.h"

namespace velmora::platform {
namespace {

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kRootMask = kChanges | IN_ONLYDIR;
constexpr std::uint32_t kBelowMask = kChanges | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Errors that only mean a folder cannot be watched by us (gone, replaced, not ours to read):
// it cannot be scanned either, so it is passed over.
bool passed_over(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP || error == EPERM;
}

}  // namespace

std::expected<std::unique_ptr<DirWatcher>, std::string> DirWatcher::create(DirWatchHandler handler) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(os_error_text(errno));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(os_error_text(errno));
  return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(handler), std::move(inotify), std::move(wake)));
}

DirWatcher::DirWatcher(DirWatchHandler handler, UniqueFd inotify, UniqueFd wake)
    : handler_(std::move(handler)), inotify_(std::move(inotify)), wake_(std::move(wake)) {}

DirWatcher::~DirWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::expected<void, std::string> DirWatcher::start(const std::string& folder, bool recursive) {
  if (root_wd_ >= 0) return std::unexpected(std::string(kWatcherAlreadyStarted));
  const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kRootMask);
  if (wd < 0) return std::unexpected(os_error_text(errno));
  root_ = folder;
  root_wd_ = wd;
  recursive_ = recursive;
  folders_[wd] = folder;
  if (recursive) {
    VELMORA_RETURN_IF_ERROR(add_tree(folder));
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

std::expected<void, std::string> DirWatcher::add_tree(const std::string& folder) {
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (current != root_) {
      const int wd = ::inotify_add_watch(inotify_.get(), current.c_str(), kBelowMask);
      if (wd < 0) {
        if (passed_over(errno)) continue;
        return std::unexpected(os_error_text(errno));
      }
      folders_[wd] = current;
    }
    (void)visit_folder(current, [&](const FolderEntry& entry) {
      if (entry.is_directory && !entry.is_link) stack.push_back(join(current, entry.name));
      return true;
    });
  }
  return {};
}

void DirWatcher::forget_tree(const std::string& folder) {
  const std::string below = join(folder, "");
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->first != root_wd_ && (it->second == folder || it->second.starts_with(below))) {
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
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
        continue;
      }
      if (event->wd == root_wd_ &&
          (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
        watching_.store(false);
      }
      auto folder = folders_.find(event->wd);
      if (event->mask & IN_IGNORED) {
        if (folder != folders_.end()) folders_.erase(folder);
        continue;
      }
      if (!recursive_ || !(event->mask & IN_ISDIR) || event->len == 0 || folder == folders_.end()) continue;
      const std::string child = join(folder->second, event->name);
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
        if (auto added = add_tree(child); !added) handler_(std::unexpected(added.error()));
      } else if (event->mask & IN_MOVED_FROM) {
        forget_tree(child);
      }
    }
  }
  // Lost events may have hidden new folders: walk the tree again (known folders keep their watch).
  if (overflow && recursive_ && watching_.load()) {
    if (auto added = add_tree(root_); !added) handler_(std::unexpected(added.error()));
  }
  return true;
}

void DirWatcher::run() {
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      watching_.store(false);
      handler_(std::unexpected(os_error_text(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    bool changed = false;
    if (!read_events(changed)) {
      watching_.store(false);
      return;
    }
    if (changed) handler_({});
  }
}

}  // namespace velmora::platform
