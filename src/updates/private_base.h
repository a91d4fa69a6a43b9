#pragma once
// The folder under which update packages get folders of their own: one that nobody but this user
// can change, so that nobody else can rename a package's folder and put another in its place.

#include <expected>
#include <string>

namespace velmora::updates {

struct PrivateBase {
  std::string path;
  std::string passed_over;  // why the preferred folder was not used; empty when it was
};

// `preferred` when it is a folder this user owns that neither group nor others may write to
// (made with mode 0700 when missing, if its parent is such a folder); else $XDG_RUNTIME_DIR when it
// is such a folder; else the system's temporary folder, whose sticky bit keeps others from
// renaming what this user makes there. Fails, saying why, when none of them will do.
std::expected<PrivateBase, std::string> private_update_base(const std::string& preferred);

// Empty when `path` is a folder of this user that neither group nor others may write to; else
// why not. With `sticky_shared`, a sticky folder of this user or of root is good as well.
std::string why_not_private(const std::string& path, bool sticky_shared = false);

}  // namespace velmora::updates
