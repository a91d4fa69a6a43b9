#include "src/storage/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/platform/os_error.h"

namespace velmora::storage {
namespace {

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure of close itself.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::string& folder) {
  std::filesystem::path path(folder);
  struct stat info;
  if (lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return std::unexpected("Cache directory cannot be a symlink");
  }
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(platform::os_error_text(error.value()));
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(platform::os_error_text(errno));
  // Checked again after creating: whatever stands at the path now is what gets used.
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected("Cache directory cannot be a symlink");
  if (!S_ISDIR(info.st_mode)) return std::unexpected(platform::os_error_text(ENOTDIR));
  if (info.st_uid != geteuid()) return std::unexpected("Cache directory is not owned by the current user");
  // An existing folder of ours that others may read or enter is made private. The mode is set
  // on the folder that was opened, so a swap of the path after the checks changes nothing else.
  if ((info.st_mode & 077) != 0) {
    Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(platform::os_error_text(errno));
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0) return std::unexpected(platform::os_error_text(errno));
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino || opened.st_uid != geteuid()) {
      return std::unexpected("Cache directory is not owned by the current user");
    }
    if (fchmod(fd.get(), 0700) != 0) return std::unexpected(platform::os_error_text(errno));
  }
  return {};
}

std::expected<std::string, std::string> read_file_nofollow(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(platform::os_error_text(errno));
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(platform::os_error_text(EISDIR));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::expected<void, std::string> write_file_replacing(const std::string& path, const std::string& bytes) {
  std::filesystem::path target(path);
  std::string stem =
      (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(getpid()) + "."))
          .string();
  for (int attempt = 0;; ++attempt) {
    std::string temp = stem + std::to_string(attempt) + ".tmp";
    int raw = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    Fd fd(raw);
    auto fail = [&](int error) -> std::expected<void, std::string> {
      unlink(temp.c_str());
      return std::unexpected(platform::os_error_text(error));
    };
    size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = write(fd.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      written += static_cast<size_t>(n);
    }
    if (fd.close() != 0) return fail(errno);
    if (rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
  }
}

}  // namespace velmora::storage
