#pragma once
// Semantic versions (major.minor.patch, pre-release, build) and their precedence.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updates {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
  std::string build;                    // ignored for precedence
};

// Parses "1.2.3", "1.2.3-beta.1+build.5"; a leading "v" is not accepted.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: numbers first, a pre-release below its release, identifiers compared numerically
// when both are numeric, numeric below alphanumeric, a shorter list below a longer one it begins.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace velmora::updates
