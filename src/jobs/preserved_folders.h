#pragma once
// preserveFolders: a source's folder below the job's root, repeated below the output folder.
// Paths are compared component by component as text; nothing is looked up on disk.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/jobs/messages.h"

namespace velmora::jobs {

// The output folder for `path`: `output` joined with the path's folder relative to `root`;
// `output` unchanged when the path has no folder or lies outside `root`. kUnsafeRelativePath when
// the relative part climbs ("..").
std::expected<std::string, std::string> preserved_output_folder(std::string_view output,
                                                                std::string_view root, std::string_view path);

}  // namespace velmora::jobs
