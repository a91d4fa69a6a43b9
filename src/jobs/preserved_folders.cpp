#include "src/jobs/preserved_folders.h"

#include <algorithm>

namespace velmora::jobs {
namespace {

// "/" for an absolute path, then the names; empty names and inner "." are dropped, a leading
// "." is kept (so "./a" does not lie under "a").
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return out;
}

// All but the last component; nothing for an empty path or a bare root.
std::optional<std::vector<std::string_view>> parent(std::vector<std::string_view> parts) {
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  parts.pop_back();
  return parts;
}

bool starts_with(const std::vector<std::string_view>& path, const std::vector<std::string_view>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty() && out != "/") out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> common_parent_dir(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  auto candidate = parent(components(paths.front()));
  if (!candidate) return std::nullopt;
  for (const std::string& path : paths) {
    auto parts = components(path);
    while (!starts_with(parts, *candidate)) {
      candidate = parent(std::move(*candidate));
      if (!candidate) return std::nullopt;
    }
  }
  return join(*candidate);
}

std::expected<std::string, std::string> preserved_output_folder(std::string_view output,
                                                                std::string_view root,
                                                                std::string_view path) {
  auto folder = parent(components(path));
  if (!folder) return std::string(output);
  auto root_parts = components(root);
  if (!starts_with(*folder, root_parts)) return std::string(output);
  std::vector<std::string_view> rel;
  for (std::size_t i = root_parts.size(); i < folder->size(); ++i) {
    std::string_view part = (*folder)[i];
    if (part == ".") continue;
    if (part == ".." || part == "/") return std::unexpected(std::string(kUnsafeRelativePath));
    rel.push_back(part);
  }
  if (rel.empty()) return std::string(output);
  std::string out(output);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(join(rel));
  return out;
}

}  // namespace velmora::jobs
