/*
 * Turns a URI list into paths and writes them as JSON by hand, with js_string_literal supplying
 * the quotes and escapes.
 */
#include "src/shell/drop_paths.h"

#include <glib.h>

#include "src/shell/js_text.h"

namespace velmora::shell {

std::vector<std::string> paths_from_uris(const char* const* uris) {
  std::vector<std::string> paths;
  for (const char* const* u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path == nullptr) continue;
    // File names are bytes on Linux; one that had to be repaired here no longer names the file on
    // disk.
    gchar* text = g_utf8_make_valid(path, -1);
    paths.emplace_back(text);
    g_free(text);
    g_free(path);
  }
  return paths;
}

std::string drag_drop_payload(const char* type, const std::vector<std::string>* paths) {
  std::string out = "{\"type\":" + js_string_literal(type);
  // A null list leaves "paths" out, while an empty one writes "paths":[].
  if (paths != nullptr) {
    out += ",\"paths\":[";
    for (std::size_t i = 0; i < paths->size(); ++i) {
      if (i > 0) out += ',';
      out += js_string_literal((*paths)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace velmora::shell
