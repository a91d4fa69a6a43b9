#pragma once
// Drops files on an X window the way a file manager does: the XDND protocol with a
// "text/uri-list" selection, from a source window of our own on a connection of our own.

#include <string>
#include <vector>

namespace velmora::shell::e2e {

// Drags `paths` over the point (x, y) of `target` (the X id of a top-level window) and drops them
// there. Answers an empty text when the target took the drop and said it finished, else what went wrong.
std::string drop_files(const std::string& display_name, unsigned long target, int x, int y,
                       const std::vector<std::string>& paths, int timeout_ms);

}  // namespace velmora::shell::e2e
