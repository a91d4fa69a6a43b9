/*
 * Changes and resolves names. Linking, renaming, removing a file and making a folder go through
 * the replaceable calls, while the remaining functions call the system directly and so are
 * unaffected by a test's replacements.
 */
#include "core/platform/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/platform/file_calls.h"

namespace velmora::platform {
namespace {

// Takes the result of a call just made, as errno holds only until the next call that sets it.
std::expected<void, int> checked(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<void, int> link_file(const std::string& existing, const std::string& new_name) {
  return file_calls().link(existing, new_name);
}

std::expected<void, int> rename_file(const std::string& from, const std::string& to) {
  return file_calls().rename(from, to);
}

std::expected<void, int> rename_to_free_name(const std::string& from, const std::string& to) {
  return file_calls().rename_new(from, to);
}

std::expected<void, int> remove_file(const std::string& path) {
  return file_calls().remove(path);
}

std::expected<void, int> make_folder(const std::string& path, unsigned mode) {
  return file_calls().make_folder(path, mode);
}

std::expected<void, int> remove_folder(const std::string& path) {
  return checked(::rmdir(path.c_str()));
}

std::expected<std::string, int> make_unique_folder(const std::string& name_template) {
  std::string name = name_template;
  // mkdtemp writes the chosen name over the template, hence the copy. A template without the six
  // final X characters fails with EINVAL.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno);
  return name;
}

std::expected<std::string, int> canonical_path(const std::string& path) {
  // Given no buffer, realpath allocates the result with malloc, so it must go back through free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

std::expected<std::string, int> read_link(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long target silently and adds no terminator, so only a result shorter than
    // the buffer is surely whole. A target of exactly 4096 bytes in a 4096-byte buffer goes round
    // again with 8192.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut short: try again with more room
  }
}

}  // namespace velmora::platform
