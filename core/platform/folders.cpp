/*
 * Builds the data, log and cache paths as text from a FolderEnvironment and creates folders on
 * disk. The log path is built on the data path, which is built on the roaming base, and a missing
 * base is passed up as nothing. The path functions never touch the disk, so a returned path may
 * not exist until create_folders has made it.
 */
#include "core/platform/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/json/utf8.h"
#include "core/platform/os_error.h"
#include "core/platform/process_io.h"

namespace velmora::platform {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// XDG base variables count only when they hold an absolute path.
bool absolute(const std::optional<std::string>& v) {
  return v && !v->empty() && (*v)[0] == '/';
}

// Adds a slash only where one is missing: "/a" and "/a/" both give "/a/logs".
std::string join(std::string base, std::string_view name) {
  if (base.empty() || base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

std::optional<std::string> home_folder(const FolderEnvironment& env, std::string_view below) {
  if (!env.home || env.home->empty()) return std::nullopt;
  return join(*env.home, below);
}

}  // namespace

FolderEnvironment process_folder_environment() {
  return {variable("APPDATA"), variable("XDG_DATA_HOME"), variable("XDG_CACHE_HOME"), variable("HOME")};
}

std::optional<std::string> roaming_data_base(const FolderEnvironment& env) {
  if (env.appdata && !env.appdata->empty() && json::is_valid_utf8(*env.appdata)) return env.appdata;
  if (absolute(env.xdg_data_home)) return env.xdg_data_home;
  return home_folder(env, ".local/share");
}

std::optional<std::string> application_data_folder(const FolderEnvironment& env) {
  auto base = roaming_data_base(env);
  if (!base) return std::nullopt;
  return join(std::move(*base), kApplicationIdentifier);
}

std::optional<std::string> application_log_folder(const FolderEnvironment& env) {
  auto data = application_data_folder(env);
  if (!data) return std::nullopt;
  return join(std::move(*data), "logs");
}

std::optional<std::string> application_cache_folder(const FolderEnvironment& env) {
  std::optional<std::string> base =
      absolute(env.xdg_cache_home) ? env.xdg_cache_home : home_folder(env, ".cache");
  if (!base) return std::nullopt;
  return join(std::move(*base), kApplicationIdentifier);
}

std::expected<void, std::string> create_folders(const std::string& path) {
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  // Tries every prefix that ends before a slash, then the whole path: "/a/b" gives "/a", then
  // "/a/b". Starting at 1 keeps a leading slash from producing an empty prefix.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int error = errno;
    // mkdir gives EEXIST for a plain file too, so the walk goes on only past a folder or a link to
    // one.
    if (error == EEXIST && is_folder(part)) continue;
    // A file in the way is reported as ENOTDIR, because EEXIST alone would read as if the folder
    // were already there.
    return std::unexpected(os_error_text(error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace velmora::platform
