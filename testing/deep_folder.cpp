/*
 * Builds a chain of nested folders and takes it down again, working relative to an open descriptor
 * so that no call is given the long path. The constructor holds one folder open at a time: it
 * makes the next one inside it, opens that and closes the previous one. The destructor starts
 * again from the parent and lets empty_folder recurse to the bottom, removing each folder once its
 * contents are gone.
 */
#include "testing/deep_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velmora::testing {
namespace {

void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Removes every entry of the folder open as `fd`, folders depth first; closes `fd`.
void empty_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // The names are gathered before anything is removed, so that the removals don't disturb the
  // readdir walk.
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    // With flags 0 this removes files and symbolic links but refuses a folder, which falls through
    // to the recursion.
    if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    empty_folder(child);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(dir);
}

}  // namespace

DeepFolder::DeepFolder(const std::string& parent, const std::string& name, std::size_t bytes,
                       const std::string& file, const std::string& contents)
    : parent_(parent), name_(name) {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open " + parent);
  std::string step = name;
  std::size_t length = parent.size();
  const std::string long_name(200, 'd');
  // The last folder may overshoot. With a 10-byte parent, a 1-byte name and 4,096 bytes, the
  // length goes to 12, then grows by 201 to 4,032 and ends at 4,233.
  while (length <= bytes) {
    if (::mkdirat(fd, step.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdirat");
    const int next = ::openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) fail("openat");
    fd = next;
    length += 1 + step.size();
    step = long_name;
  }
  deepest_length_ = length;
  if (!file.empty()) {
    const int out = ::openat(fd, file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::write(out, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
      fail("write " + file);
    }
    ::close(out);
  }
  ::close(fd);
}

DeepFolder::~DeepFolder() {
  const int fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int top = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top >= 0) {
    empty_folder(top);
    ::unlinkat(fd, name_.c_str(), AT_REMOVEDIR);
  }
  ::close(fd);
}

}  // namespace velmora::testing
