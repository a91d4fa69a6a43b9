#pragma once
// ComparisonResult: a before/after comparison, as compare_image and compare_sample_image return it.

#include <cstdint>
#include <string>

namespace velmora {

struct ComparisonResult {
  std::string before;  // data URL of the source
  std::string after;   // data URL of the processed result
  std::uint64_t outputSize = 0;
  std::string format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ComparisonResult&, const ComparisonResult&) = default;
};

// The response body: {"before":…,"after":…,"outputSize":…,"format":…,"width":…,"height":…}.
std::string write_comparison_result(ComparisonResult result);

}  // namespace velmora
