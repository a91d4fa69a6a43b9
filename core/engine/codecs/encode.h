#pragma once
// Encoding a DecodedImage into the bytes of a file: PNG, JPEG, WebP and TIFF, with or without an
// ICC profile and an EXIF block.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/image.h"
#include "core/engine/row_source.h"

namespace velmora::engine {

// The encoder chosen from a format text; the values are positions in the ImageFormat list.
enum class OutputCodec : std::uint8_t { Png = 0, Jpeg = 1, WebP = 3, Tiff = 5 };

// "png" → Png, "jpeg" → Jpeg, "webp" → WebP, "tiff" → Tiff (exact, lower case); else
// "Nieobsługiwany format".
std::expected<OutputCodec, std::string> output_codec_from_format(std::string_view format);

// JPEG output halves its chroma both ways (4:2:0) below this quality; from it up it keeps every
// chroma sample (4:4:4) of an image whose colour has sharp edges (coloured text, drawn graphics),
// and halves it still on the others (photos, grey images), where full chroma adds bytes the eye
// does not see.
inline constexpr std::uint8_t kJpegFullChromaQuality = 90;

// WebP output is lossy below this quality, as `cwebp -q` codes it, and lossless (every pixel kept)
// at it.
inline constexpr std::uint8_t kWebPLosslessQuality = 100;

// Whether lossy WebP output (below kWebPLosslessQuality) may be the lossless file instead: flat
// graphics take it where it is the smaller, which is judged from a sample before it is made (photos,
// also flat-looking ones, never make it). A target-size search allows it only at its first quality:
// the lossless file does not change with the quality, so once it does not fit it never will.
enum class WebPLossless : std::uint8_t { WhereSmaller, Never };

// The axes on which JPEG output has its chroma halved whatever the quality (see
// kept_jpeg_subsampling); on the others the quality and the image decide.
struct JpegChroma {
  bool halved_across = false;
  bool halved_down = false;
};

// `chroma` halved both ways where the image's colour has no sharp edges (so that JPEG output halves
// it at every quality), else as given. The encoders decide this themselves from
// kJpegFullChromaQuality up; the target-size search decides it once for all its attempts.
JpegChroma jpeg_chroma_of(const DecodedImage& image, JpegChroma chroma);

// Without metadata: JPEG takes 8-bit RGB at `quality` (optimal Huffman tables, baseline or
// progressive scans, whichever is smaller); PNG and TIFF keep the image's layout (PNG
// refuses float samples); WebP at `quality` (see kWebPLosslessQuality) brings samples to 8 bits and
// keeps the channels (lossy WebP writes an alpha channel only where a pixel is transparent).
std::expected<std::vector<std::uint8_t>, std::string> encode_image(
    const DecodedImage& image, OutputCodec codec, std::uint8_t quality, JpegChroma chroma = {},
    WebPLossless webp_lossless = WebPLossless::WhereSmaller);

// The length of what encode_image would produce, without keeping the bytes where the format allows.
std::expected<std::uint64_t, std::string> count_encoded_bytes(const DecodedImage& image, OutputCodec codec,
                                                              std::uint8_t quality, JpegChroma chroma = {});

// With metadata: PNG, WebP and TIFF take 8-bit RGB, with alpha when the layout has it; JPEG 8-bit RGB. PNG
// carries iCCP and eXIf chunks, JPEG APP2 and APP1 segments, WebP ICCP and EXIF chunks; TIFF carries only the
// ICC profile and refuses an EXIF block. A profile whose colour space is not RGB (a grey or CMYK one) is left
// out, since the pixels written are RGB. A codec value outside the four fails with "Unsupported codec".
std::expected<std::vector<std::uint8_t>, std::string> encode_with_metadata(
    OutputCodec codec, const std::optional<std::vector<std::uint8_t>>& icc_profile,
    const std::optional<std::vector<std::uint8_t>>& exif, const DecodedImage& image, std::uint8_t quality,
    JpegChroma chroma = {}, WebPLossless webp_lossless = WebPLossless::WhereSmaller);

// For estimates of lossy WebP output (a quality below kWebPLosslessQuality) without its encode: the
// same settings at a quicker method (about a third of the CPU; on photos at 1920 a quarter of the
// memory). `bytes`: encode_image's length, the lossy file's from the quick stream's by the ratio
// of the two on bands of the image's rows, or on flat graphics by its median (0.92 to 1.16 of the
// real length on photos, screenshots and graphics), and the lossless file's where encode_image
// would write it.
struct WebPEstimate {
  std::uint64_t bytes = 0;
  double quick_per_byte = 1;  // the quick stream's bytes for each of the lossy file's
};
std::expected<WebPEstimate, std::string> estimate_webp(const DecodedImage& image, std::uint8_t quality);
// The quick stream itself, lossy alone.
std::expected<std::vector<std::uint8_t>, std::string> encode_webp_quick(const DecodedImage& image,
                                                                        std::uint8_t quality);

// The TIFF of the image whose rows come from `image`, written to the file `fd` from its start a strip at
// a time (and to `scratch` when the first strips cannot tell whether the predictor helps); its length.
// Without a profile it is encode_image's file, with one encode_with_metadata's (8-bit RGB, the
// profile where it fits), wherever the predictor is chosen as there.
std::expected<std::uint64_t, std::string> write_tiff_rows(
    const ImageRows& image, const std::optional<std::vector<std::uint8_t>>& icc_profile, int fd,
    const ScratchFile& scratch);

}  // namespace velmora::engine
