/*
 * Makes a uniquely named folder per object, hands out paths below it and removes the tree on
 * destruction. The constructor fixes path_, and the other methods build on it by plain joining, so
 * a relative path containing ".." would lead outside. Removal ignores errors, since a destructor
 * must not throw.
 */
#include "testing/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "testing/write_file.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// As `chmod -R u+rwx`: folders a test made unreadable are opened again before they are listed.
void give_back_permissions(const fs::path& folder) {
  std::error_code ec;
  // This comes before the listing because a folder without read and search permission cannot be
  // walked.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so the symlink check keeps the walk from changing permissions
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) give_back_permissions(it->path());
  }
}

}  // namespace

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR unset or empty gives /tmp/velmora-test-XXXXXX.
  const std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-test-XXXXXX";
  // mkdtemp fills in the name even when it fails, so it gets a copy.
  path_ = pattern;
  if (::mkdtemp(path_.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder like " + pattern + ": " +
                             std::generic_category().message(errno));
  }
}

TempFolder::~TempFolder() {
  give_back_permissions(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempFolder::path(std::string_view relative) const {
  std::string out = path_;
  out += '/';
  out += relative;
  return out;
}

std::string TempFolder::write(std::string_view relative, const std::vector<std::uint8_t>& bytes) const {
  return write(relative, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string TempFolder::write(std::string_view relative, std::string_view bytes) const {
  const std::string file = path(relative);
  std::error_code ec;
  // The error is dropped because a missing folder makes the open in write_file fail, which reports
  // the path.
  fs::create_directories(fs::path(file).parent_path(), ec);
  write_file(file, bytes);
  return file;
}

std::string TempFolder::mkdir(std::string_view relative) const {
  const std::string folder = path(relative);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot make " + folder + ": " + ec.message());
  return folder;
}

}  // namespace velmora::testing
