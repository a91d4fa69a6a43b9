/*
 * Compares path and root component by component, and joins what the path's folder has beyond the
 * root to the output, as text alone.
 */
#include "src/jobs/preserved_folders.h"

#include "src/jobs/path_text.h"

namespace velmora::jobs {

std::expected<std::string, std::string> preserved_output_folder(std::string_view output,
                                                                std::string_view root,
                                                                std::string_view path) {
  auto folder = parent_components(path_components(path));
  if (!folder) return std::string(output);
  auto root_parts = path_components(root);
  if (!starts_with_components(*folder, root_parts)) return std::string(output);
  std::vector<std::string_view> rel;
  // With root "/a", path "/a/b/c.jpg" and output "/out", only "b" is left after the root, which
  // gives "/out/b".
  for (std::size_t i = root_parts.size(); i < folder->size(); ++i) {
    std::string_view part = (*folder)[i];
    if (part == ".") continue;
    if (part == ".." || part == "/") return std::unexpected(std::string(kUnsafeRelativePath));
    rel.push_back(part);
  }
  // A file directly in the root gets the output back exactly as given, with no slash added.
  if (rel.empty()) return std::string(output);
  std::string out(output);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(join_components(rel));
  return out;
}

}  // namespace velmora::jobs
