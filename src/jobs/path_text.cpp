/*
 * Splits paths into components and joins them again purely as text, without asking the file
 * system, so ".." and links are not resolved. The components are views into the path given, whose
 * text must outlive them.
 */
#include "src/jobs/path_text.h"

#include <algorithm>

namespace velmora::jobs {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    // "/a//./b" gives "/", "a", "b", and "./a" keeps its dot. In "/./a" the dot goes, because the
    // root is already in the list.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string_view>> parent_components(std::vector<std::string_view> parts) {
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  parts.pop_back();
  return parts;
}

bool starts_with_components(const std::vector<std::string_view>& path,
                            const std::vector<std::string_view>& prefix) {
  // The size test must come first, as std::equal does not check the end of `path`. Whole names are
  // compared, so "/ab" does not start with "/a".
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string join_components(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty() && out != "/") out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string out(base);
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace velmora::jobs
