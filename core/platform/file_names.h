#pragma once
// The names of files and folders: giving a file a second name, renaming, removing, making
// folders and resolving a name to its canonical path. Each fails with the error number.

#include <expected>
#include <string>

namespace velmora::platform {

// Gives the file `existing` the further name `new_name` (a hard link); EEXIST when it is taken.
std::expected<void, int> link_file(const std::string& existing, const std::string& new_name);

// Renames `from` to `to` in one step, replacing a file that had the name `to`.
std::expected<void, int> rename_file(const std::string& from, const std::string& to);

// Renames `from` to `to` in one step only while `to` is free; EEXIST when it is taken, EINVAL
// (or ENOSYS, EOPNOTSUPP) where the file system cannot.
std::expected<void, int> rename_to_free_name(const std::string& from, const std::string& to);

// Removes the name `path` (not a folder); the file goes once no name or descriptor holds it.
std::expected<void, int> remove_file(const std::string& path);

// Makes the folder `path` with permission bits `mode` (before the umask); EEXIST when the name
// is taken. Parents are not made.
std::expected<void, int> make_folder(const std::string& path, unsigned mode);

// Removes the empty folder `path`.
std::expected<void, int> remove_folder(const std::string& path);

// Makes a new folder private to the user, named `name_template` with its last six characters
// ("XXXXXX") replaced to make the name unique; the name made.
std::expected<std::string, int> make_unique_folder(const std::string& name_template);

// The absolute path of `path` with every symbolic link, "." and ".." resolved; the file must exist.
std::expected<std::string, int> canonical_path(const std::string& path);

// What the symbolic link `path` points to.
std::expected<std::string, int> read_link(const std::string& path);

}  // namespace velmora::platform
