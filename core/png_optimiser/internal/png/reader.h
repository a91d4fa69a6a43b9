#pragma once
// Reading a PNG file into a ParsedPng: the chunk walk with its CRC check, the stripping rules with
// the C2PA guard, the APNG frames, the header and the unfiltered image data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/png_optimiser/error.h"
#include "core/png_optimiser/internal/png/parsed_png.h"
#include "core/png_optimiser/options.h"

namespace velmora::png {

std::expected<ParsedPng, OptimizeError> read_png_chunks(std::span<const uint8_t> bytes,
                                                        const PngOptions& options);

// One chunk as it stands in the file; the payload points into the file's bytes.
struct ChunkView {
  ChunkName name;
  std::span<const uint8_t> payload;
};

// Reads the chunk at `offset` and moves the offset past it; nothing at IEND.
std::expected<std::optional<ChunkView>, OptimizeError> read_chunk_at(std::span<const uint8_t> bytes,
                                                                     std::size_t& offset,
                                                                     bool accept_bad_crc);

std::expected<ImageHeader, OptimizeError> read_image_header(std::span<const uint8_t> ihdr,
                                                            std::optional<std::vector<uint8_t>> plte,
                                                            std::optional<std::vector<uint8_t>> trns);

// Inflates `stream` and undoes the row filters of every line.
std::expected<UnfilteredImage, OptimizeError> build_unfiltered_image(const ImageHeader& header,
                                                                     std::span<const uint8_t> stream);

// Reverses filter `filter` (0-4) of one line into `out` (the line's length); false for another
// filter byte.
bool undo_line_filter(uint8_t filter, unsigned unit, std::span<const uint8_t> line,
                      std::span<const uint8_t> previous, std::span<uint8_t> out);

// True when a caBX payload is a C2PA manifest store.
bool is_c2pa_manifest(std::span<const uint8_t> payload);

// Whether `strip` keeps an ancillary chunk of this name.
bool strip_keeps(const StripMode& strip, const ChunkName& name);

}  // namespace velmora::png
