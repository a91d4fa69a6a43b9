#pragma once
// Files dropped on the window arrive as a URI list; the page wants their paths.

#include <string>
#include <vector>

namespace velmora::shell {

// The local paths of the "file:" URIs of a NULL-terminated list, as UTF-8 text (bytes that are not
// UTF-8 replaced); other URIs are left out.
std::vector<std::string> paths_from_uris(const char* const* uris);

// {"type":"drop","paths":[…]} and the like: the payload of the page's "drag-drop" event.
std::string drag_drop_payload(const char* type, const std::vector<std::string>* paths);

}  // namespace velmora::shell
