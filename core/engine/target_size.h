#pragma once
// Target-size search: the highest JPEG or WebP quality whose output still fits in targetBytes, by
// trying the pipeline's quality, then quality 1, then bisecting between them (for JPEG on either side
// of the quality at which output of an image with sharp colour edges switches to full chroma).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/codecs/encode.h"
#include "core/engine/image.h"
#include "core/engine/metadata_rules.h"

namespace velmora::engine {

inline constexpr std::uint64_t kMaxTargetBytes = 1073741824;

using EncodeStep = std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::uint8_t quality)>;

// Encodes at `quality` first; when that does not fit, at 1 (failing with `unreachable` when that
// does not fit either), then bisects 2..quality-1 for the highest fitting quality. A result fits
// when its length is at most `target`. `first` is an encoding at `quality` already made.
//
// From `split` up the encoder works otherwise (JPEG keeps full chroma from kJpegFullChromaQuality),
// so sizes need not rise across it: when 2..quality-1 holds it, `split` is tried before bisecting,
// and the bisection stays on the side that can hold the answer (above it when it fits, else
// below). The result is then the highest fitting quality whenever sizes rise on each side. 0: no
// such quality.
std::expected<std::vector<std::uint8_t>, std::string> search_target_quality(
    const EncodeStep& step, std::uint8_t quality, std::uint64_t target, std::string_view unreachable,
    std::optional<std::vector<std::uint8_t>> first = std::nullopt, std::uint8_t split = 0);

// The codecs whose quality the search can choose: JPEG and WebP (by codec or by format text).
bool searches_target_size(OutputCodec codec);
bool searches_target_size(std::string_view format);

// Without kept metadata: a plain encoding when target is 0, else the search (JPEG and WebP only,
// target at most 1 GiB). `chroma`: as for encode_image; where it halves both axes, or the image's colour
// needs no full chroma (jpeg_chroma_of), the sampling does not change at kJpegFullChromaQuality
// and the search bisects straight.
std::expected<std::vector<std::uint8_t>, std::string> encode_to_target_size(const DecodedImage& image,
                                                                            OutputCodec codec,
                                                                            std::uint8_t quality,
                                                                            std::uint64_t target,
                                                                            JpegChroma chroma = {});

// With kept metadata: the encoding at `quality` when it fits (or target is 0), else the search for
// JPEG and WebP with the metadata in every attempt; other codecs fail.
std::expected<std::vector<std::uint8_t>, std::string> encode_kept_to_target_size(
    const DecodedImage& image, OutputCodec codec, const KeptMetadata& kept, std::uint8_t quality,
    std::uint64_t target, JpegChroma chroma = {});

}  // namespace velmora::engine
