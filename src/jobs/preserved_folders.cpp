#include "src/jobs/preserved_folders.h"

#include "src/jobs/path_text.h"

namespace velmora::jobs {

std::optional<std::string> common_parent_dir(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  auto candidate = parent_components(path_components(paths.front()));
  if (!candidate) return std::nullopt;
  for (const std::string& path : paths) {
    auto parts = path_components(path);
    while (!starts_with_components(parts, *candidate)) {
      candidate = parent_components(std::move(*candidate));
      if (!candidate) return std::nullopt;
    }
  }
  return join_components(*candidate);
}

std::expected<std::string, std::string> preserved_output_folder(std::string_view output,
                                                                std::string_view root,
                                                                std::string_view path) {
  auto folder = parent_components(path_components(path));
  if (!folder) return std::string(output);
  auto root_parts = path_components(root);
  if (!starts_with_components(*folder, root_parts)) return std::string(output);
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
  out.append(join_components(rel));
  return out;
}

}  // namespace velmora::jobs
