#pragma once
// Writing a ParsedPng as PNG bytes: header chunks from the image, kept chunks on their side of the
// image data, one IDAT chunk, and APNG frames numbered afresh.

#include <cstdint>
#include <span>
#include <vector>

#include "core/png_optimiser/internal/png/parsed_png.h"

namespace velmora::png {

std::vector<uint8_t> write_png_chunks(const ParsedPng& png);

// Appends length, name, payload and CRC.
void append_chunk(const ChunkName& name, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// The 26-byte fcTL payload of `frame` with sequence number `sequence`.
std::vector<uint8_t> frame_control_bytes(const AnimationFrame& frame, uint32_t sequence);

}  // namespace velmora::png
