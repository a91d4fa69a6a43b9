#pragma once
// Which of a source's metadata an output keeps, by the runtime options: the ICC profile with
// preserveColorProfile (unless metadata is "none"), the EXIF block with metadata "all" (its
// orientation reset to 1 when the pixels were turned upright), and a refusal for XMP or IPTC that
// no encoder here can carry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/model/runtime_options.h"

namespace velmora::engine {

struct KeptMetadata {
  std::optional<std::vector<std::uint8_t>> icc_profile;
  std::optional<std::vector<std::uint8_t>> exif;  // TIFF-structured block

  bool empty() const { return !icc_profile && !exif; }
};

// True when an output keeps the source's ICC profile (where it has one that fits RGB pixels):
// preserveColorProfile, with metadata other than "none".
bool keeps_color_profile(const RuntimeOptions& runtime);

// `runtime` has already passed validate_runtime_options. Reads no pixels; opens the source only
// when preserveColorProfile is set or metadata is "all".
std::expected<KeptMetadata, std::string> select_kept_metadata(const std::string& source_path,
                                                              const RuntimeOptions& runtime);

}  // namespace velmora::engine
