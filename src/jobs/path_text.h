#pragma once
// Paths as text, taken apart into components the way the job layer compares them: "/" first for
// an absolute path, then the names; empty names and inner "." dropped, a leading "." kept.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::jobs {

std::vector<std::string_view> path_components(std::string_view path);

// All components but the last; nothing for an empty path or a bare root.
std::optional<std::vector<std::string_view>> parent_components(std::vector<std::string_view> parts);

bool starts_with_components(const std::vector<std::string_view>& path,
                            const std::vector<std::string_view>& prefix);

// The components from `from` on, joined by "/" ("/" itself stays the root).
std::string join_components(const std::vector<std::string_view>& parts, std::size_t from = 0);

// `base` joined with `name`: a separator inserted unless `base` is empty or ends with one; an
// absolute `name` replaces `base`; an empty `name` leaves `base` with a trailing separator.
std::string join_path(std::string_view base, std::string_view name);

}  // namespace velmora::jobs
