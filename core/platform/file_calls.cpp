/*
 * Keeps one process-wide table of system calls that code reaches through file_calls(), with
 * failures returned as errno values. It is filled with the real calls on first use, and
 * ScopedFileCalls swaps chosen entries for as long as it lives.
 */
#include "core/platform/file_calls.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace velmora::platform {
namespace {

std::expected<void, int> checked(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

// Nothing locks the table after its first use, so replace entries only while no other thread is
// calling through it.
FileCalls& current() {
  static FileCalls calls = system_file_calls();
  return calls;
}

}  // namespace

FileCalls system_file_calls() {
  FileCalls calls;
  calls.open_folder = [](const std::string& folder) -> std::expected<UniqueFd, int> {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  };
  calls.open_file = [](const std::string& path, int flags, unsigned mode) -> std::expected<UniqueFd, int> {
    // Close-on-exec is added whatever the caller passes; `mode` matters only when the flags create
    // a file.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  };
  calls.add_watch = [](int inotify, const std::string& folder,
                       std::uint32_t mask) -> std::expected<int, int> {
    const int wd = ::inotify_add_watch(inotify, folder.c_str(), mask);
    if (wd < 0) return std::unexpected(errno);
    return wd;
  };
  calls.sync = [](int fd) { return checked(::fsync(fd)); };
  calls.link = [](const std::string& existing, const std::string& new_name) {
    return checked(::link(existing.c_str(), new_name.c_str()));
  };
  calls.rename = [](const std::string& from, const std::string& to) {
    return checked(std::rename(from.c_str(), to.c_str()));
  };
  calls.rename_new = [](const std::string& from, const std::string& to) {
    // Fails with EEXIST when `to` exists, where the plain rename above would replace it.
    return checked(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
  };
  calls.remove = [](const std::string& path) { return checked(::unlink(path.c_str())); };
  calls.make_folder = [](const std::string& path, unsigned mode) {
    return checked(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
  };
  return calls;
}

const FileCalls& file_calls() {
  return current();
}

// The whole table is saved first, then only the entries given are replaced; empty ones keep the
// current call, even one set by an enclosing scope.
ScopedFileCalls::ScopedFileCalls(FileCalls calls) : saved_(current()) {
  if (calls.open_folder) current().open_folder = std::move(calls.open_folder);
  if (calls.open_file) current().open_file = std::move(calls.open_file);
  if (calls.add_watch) current().add_watch = std::move(calls.add_watch);
  if (calls.sync) current().sync = std::move(calls.sync);
  if (calls.link) current().link = std::move(calls.link);
  if (calls.rename) current().rename = std::move(calls.rename);
  if (calls.rename_new) current().rename_new = std::move(calls.rename_new);
  if (calls.remove) current().remove = std::move(calls.remove);
  if (calls.make_folder) current().make_folder = std::move(calls.make_folder);
}

ScopedFileCalls::~ScopedFileCalls() {
  // Puts back the whole saved table, so nested scopes have to end in reverse order.
  current() = std::move(saved_);
}

}  // namespace velmora::platform
