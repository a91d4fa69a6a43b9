/*
 * Serialises a parsed PNG into one byte buffer: signature, IHDR, leading kept chunks, colour
 * chunks, image data, animation frames, trailing kept chunks, IEND. The first IDAT marker among
 * the kept chunks separates leading from trailing ones. The leading chunks are gone through twice,
 * so that those tied to the palette land behind it. Chunks are framed by append_chunk, and all
 * multi-byte numbers are written high byte first.
 */
#include "core/png_optimiser/internal/png/writer.h"

#include "core/png_optimiser/internal/deflate/deflater.h"

namespace velmora::png {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Picks the leading chunks that wait until the colour chunks are out; PNG wants bKGD and hIST
// after PLTE.
bool follows_palette(const ChunkName& name) {
  return name == chunk_name("bKGD") || name == chunk_name("hIST") || name == chunk_name("tRNS") ||
         name == chunk_name("fcTL");
}

std::vector<uint8_t> ihdr_payload(const ImageHeader& h) {
  std::vector<uint8_t> p;
  put32(p, h.width);
  put32(p, h.height);
  p.push_back(static_cast<uint8_t>(depth_bits(h.depth)));
  p.push_back(static_cast<uint8_t>(h.color_mode.kind));
  // Compression method and filter method, for which PNG defines only 0.
  p.push_back(0);
  p.push_back(0);
  p.push_back(h.interlaced ? 1 : 0);
  return p;
}

void append_color_chunks(const ColorMode& mode, std::vector<uint8_t>& out) {
  std::vector<uint8_t> p;
  switch (mode.kind) {
    case ColorKind::Grayscale:
      if (mode.transparent_shade) {
        put16(p, *mode.transparent_shade);
        append_chunk(chunk_name("tRNS"), p, out);
      }
      break;
    case ColorKind::RGB:
      if (mode.transparent_color) {
        for (uint16_t v : *mode.transparent_color) put16(p, v);
        append_chunk(chunk_name("tRNS"), p, out);
      }
      break;
    case ColorKind::Indexed: {
      std::size_t alphas = 0;
      for (std::size_t i = 0; i < mode.palette.size(); ++i) {
        const Rgba& e = mode.palette[i];
        p.insert(p.end(), {e.r, e.g, e.b});
        // Ends one past the last entry that is not opaque. PNG readers take missing alphas as 255,
        // so alphas 255, 0, 255 give 2 and the last one is left out.
        if (e.a != 255) alphas = i + 1;
      }
      append_chunk(chunk_name("PLTE"), p, out);
      if (alphas > 0) {
        p.clear();
        for (std::size_t i = 0; i < alphas; ++i) p.push_back(mode.palette[i].a);
        append_chunk(chunk_name("tRNS"), p, out);
      }
      break;
    }
    // Alpha is part of the samples here, so no tRNS is needed.
    case ColorKind::GrayscaleAlpha:
    case ColorKind::RGBA: break;
  }
}

}  // namespace

void append_chunk(const ChunkName& name, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  put32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), payload.begin(), payload.end());
  // The CRC covers name and payload but not the length, so the CRC of the name is carried into
  // that of the payload.
  const uint32_t crc = crc32(payload, crc32(name));
  put32(out, crc);
}

std::vector<uint8_t> frame_control_bytes(const AnimationFrame& f, uint32_t sequence) {
  std::vector<uint8_t> p;
  p.reserve(26);
  put32(p, sequence);
  put32(p, f.width);
  put32(p, f.height);
  put32(p, f.x_offset);
  put32(p, f.y_offset);
  put16(p, f.delay_num);
  put16(p, f.delay_den);
  p.push_back(f.dispose_op);
  p.push_back(f.blend_op);
  return p;
}

std::vector<uint8_t> write_png_chunks(const ParsedPng& png) {
  std::vector<uint8_t> out;
  // Only a reservation, so a large palette merely makes the vector grow. The 64 covers signature
  // 8, IHDR 25, IDAT 12 and IEND 12 bytes; a frame adds 38 for fcTL and 16 around its data.
  std::size_t estimate = 64 + png.idat_stream.size();
  for (const auto& c : png.kept_chunks) estimate += c.data.size() + 12;
  for (const auto& f : png.animation_frames) estimate += f.data.size() + 64;
  out.reserve(estimate);
  out.insert(out.end(), {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  // The image must be set, as it is dereferenced without a check.
  const ImageHeader& header = png.image->header;
  append_chunk(chunk_name("IHDR"), ihdr_payload(header), out);

  // Without a marker this stays at the size, so every kept chunk leads and the trailing loop does
  // not run.
  std::size_t marker = png.kept_chunks.size();
  for (std::size_t i = 0; i < png.kept_chunks.size(); ++i) {
    if (is_idat_marker(png.kept_chunks[i])) {
      marker = i;
      break;
    }
  }
  for (std::size_t i = 0; i < marker; ++i) {
    const KeptChunk& c = png.kept_chunks[i];
    if (!follows_palette(c.name)) append_chunk(c.name, c.data, out);
  }
  append_color_chunks(header.color_mode, out);
  uint32_t sequence = 0;
  for (std::size_t i = 0; i < marker; ++i) {
    const KeptChunk& c = png.kept_chunks[i];
    if (!follows_palette(c.name)) continue;
    append_chunk(c.name, c.data, out);
    // A kept fcTL is copied with the number it already holds, and counting it sets where the
    // frames go on: after one numbered 0, the first frame gets 1 for fcTL and 2 for fdAT.
    if (c.name == chunk_name("fcTL")) ++sequence;
  }
  append_chunk(chunk_name("IDAT"), png.idat_stream, out);
  for (const AnimationFrame& frame : png.animation_frames) {
    append_chunk(chunk_name("fcTL"), frame_control_bytes(frame, sequence), out);
    std::vector<uint8_t> fdat;
    fdat.reserve(frame.data.size() + 4);
    // fdAT payloads start with their own sequence number, which shares one count with fcTL; hence
    // the step of 2 per frame.
    put32(fdat, sequence + 1);
    fdat.insert(fdat.end(), frame.data.begin(), frame.data.end());
    append_chunk(chunk_name("fdAT"), fdat, out);
    sequence += 2;
  }
  for (std::size_t i = marker + 1; i < png.kept_chunks.size(); ++i) {
    const KeptChunk& c = png.kept_chunks[i];
    // Further markers carry no place of their own, since the whole stream went out as a single
    // IDAT.
    if (c.name == chunk_name("IDAT")) continue;
    append_chunk(c.name, c.data, out);
  }
  append_chunk(chunk_name("IEND"), {}, out);
  return out;
}

}  // namespace velmora::png
