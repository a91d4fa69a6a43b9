/*
 * Opens the source once, reads its metadata through a single decoder and returns the blocks an
 * output should carry. The first step that fails ends the work with its own error text, so a
 * caller gets a complete selection or none.
 */
#include "core/engine/metadata_rules.h"

#include "core/base/status_macros.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/exif.h"
#include "core/engine/messages.h"

namespace velmora::engine {

bool keeps_color_profile(const RuntimeOptions& runtime) {
  return runtime.preserveColorProfile && runtime.metadata != "none";
}

std::expected<KeptMetadata, std::string> select_kept_metadata(const std::string& source_path,
                                                              const RuntimeOptions& runtime) {
  KeptMetadata kept;
  if (!runtime.preserveColorProfile && runtime.metadata != "all") return kept;
  VELMORA_TRY(auto input, open_image_file(source_path));
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  VELMORA_TRY(auto decoder, Decoder::create(std::move(input), DecodeLimits{}));
  VELMORA_TRY(auto meta, decoder.metadata_without_profile());
  if (keeps_color_profile(runtime)) {
    VELMORA_TRY(const ProfileBytes profile, decoder.icc_profile());
    if (profile) kept.icc_profile = *profile;
  }
  if (runtime.metadata == "all") {
    if (meta.xmp || meta.iptc) {
      return std::unexpected(std::string(kCannotPreserveAllMetadata));
    }
    kept.exif = meta.exif;
    // A viewer would turn upright pixels again if the block still held the old value, such as 6. A
    // source without EXIF leaves nothing to reset.
    if (kept.exif && runtime.preserveOrientation) reset_exif_orientation(*kept.exif);
  }
  return kept;
}

}  // namespace velmora::engine
