#include "core/engine/metadata_rules.h"

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/exif.h"

namespace velmora::engine {

std::expected<KeptMetadata, std::string> select_kept_metadata(const std::string& source_path,
                                                              const RuntimeOptions& runtime) {
  KeptMetadata kept;
  if (!runtime.preserveColorProfile && runtime.metadata != "all") return kept;
  auto input = open_image_file(source_path);
  if (!input) return std::unexpected(input.error());
  if (auto ok = detect_format(*input); !ok) return std::unexpected(ok.error());
  auto decoder = Decoder::create(std::move(*input), DecodeLimits{});
  if (!decoder) return std::unexpected(decoder.error());
  auto meta = decoder->metadata();
  if (!meta) return std::unexpected(meta.error());
  if (runtime.preserveColorProfile && runtime.metadata != "none") kept.icc_profile = meta->icc_profile;
  if (runtime.metadata == "all") {
    if (meta->xmp || meta->iptc) {
      return std::unexpected(
          "This encoder cannot preserve every XMP/IPTC field. Choose Basic metadata or retain the original "
          "format "
          "losslessly.");
    }
    kept.exif = meta->exif;
    if (kept.exif && runtime.preserveOrientation) reset_exif_orientation(*kept.exif);
  }
  return kept;
}

}  // namespace velmora::engine
