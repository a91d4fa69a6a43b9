#pragma once
// render_image: one source file and one Pipeline to the processed in-memory image. Checks the
// settings in their groups and order, decodes under limits derived from the runtime options,
// applies the EXIF orientation, runs the operation list, and brings the pixels to sRGB from the
// source's profile where the output does not keep it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/engine/codecs/decoder.h"
#include "core/engine/image.h"
#include "core/engine/row_source.h"
#include "core/model/pipeline.h"

namespace velmora::engine {

// Bytes of pixel memory one render may decode: 512 MiB when memoryMb is 0, else a quarter of
// memoryMb MiB shared among max(workers, 1), at least 1 MiB.
std::uint64_t decode_budget(std::uint64_t memoryMb, std::uint64_t workers);

// The checks after decoding, in this order: rotation, brightness, contrast, sharpen and watermark
// opacity ("Nieprawidłowe parametry operacji"); the watermark, marker and crop positions and the
// marker opacity ("Invalid position or opacity"); crop ratio, gamma, saturation, exposure, scales and
// sharpen threshold ("Invalid operation settings"); the interpolation ("Invalid interpolation").
std::expected<void, std::string> check_operation_settings(const Pipeline& pipeline);

// Walks operationOrder (the default order when it is empty) over `image`, refusing a repeated
// entry ("Operacje nie mogą się powtarzać") or an unknown one ("Nieznana operacja: …") when the
// walk reaches it.
std::expected<DecodedImage, std::string> run_operation_list(DecodedImage image, const Pipeline& pipeline);

// True when render_image decodes such a source row by row straight into the resampler and holds
// only the rows its passes need, never the whole image: a JPEG whose settings pass their checks,
// whose operations before "resize" change no pixel, each pixel on its own ("color") or cut a frame
// ("crop"), and whose resize resamples. The resampler turns the rows upright by the orientation and
// cuts the frame from them as they come; with no smaller decode (jpeg_shrink_factor 1) the result is
// the one of decoding the whole image first, to the byte. (A TIFF whose strips are read a row at a
// time, without alpha, goes the same way at its full size; that takes its open decoder to tell.)
bool renders_by_rows(ImageFormat format, const ImageHeader& header, std::optional<std::uint16_t> orientation,
                     const Pipeline& pipeline);

// The factor (1, 2, 4 or 8) by which render_image decodes such a JPEG smaller in the DCT, libjpeg's
// scaling, which is far cheaper than decoding every pixel, before it resamples a width × height part
// of it (the upright image, after a crop before "resize") to resample_w × resample_h: the largest
// that still leaves at least 1.5 times the resampled size on each axis (width / factor ≥ 1.5 ×
// resample_w), where what the smaller decode loses stays below what the eye sees; 1 when none does.
unsigned jpeg_shrink_factor(std::uint32_t width, std::uint32_t height, std::uint32_t resample_w,
                            std::uint32_t resample_h);

std::expected<DecodedImage, std::string> render_image(const std::string& path, const Pipeline& pipeline);

// What render_image makes of the source, as rows for an output written a strip at a time: a JPEG
// (not CMYK) whose every operation leaves the pixels as they are or changes each on its own
// ("color"; a resize that does not resample), with the source's profile brought to sRGB on each
// band as render_image does it on the image. Stored upright, its rows are decoded as they are
// asked for; turned by its orientation, it is decoded whole and its rows taken turned from it
// (never a turned copy beside it). Nothing for any other, and for any failure before the rows:
// render_image then renders it whole and reports what it reports. A failure while the rows are
// read is the rows' own.
std::optional<ImageRows> render_image_rows(const std::string& path, const Pipeline& pipeline);

// The same on bytes already in memory (format from the content only).
std::expected<DecodedImage, std::string> render_image_bytes(std::span<const std::uint8_t> bytes,
                                                            const Pipeline& pipeline);

}  // namespace velmora::engine
