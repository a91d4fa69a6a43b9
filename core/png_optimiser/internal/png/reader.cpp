/*
 * Decodes the bytes of a PNG into a header, unfiltered samples, the auxiliary chunks to carry over
 * and the APNG frames. read_png_chunks drives the work: it steps an offset through read_chunk_at
 * until IEND, sorts the chunks by name, and interprets header and image data only after the walk.
 * read_image_header has to come before build_unfiltered_image, because the header fixes the
 * inflated size and the line lengths. A failure is returned as an OptimizeError and ends the read
 * at once, without a partial result.
 */
#include "core/png_optimiser/internal/png/reader.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/base/status_macros.h"
#include "core/png_optimiser/internal/deflate/deflater.h"
#include "core/png_optimiser/internal/log_records.h"
#include "core/png_optimiser/internal/png/scan_lines.h"

namespace velmora::png {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t be32(const uint8_t* p) {
  // The bytes are widened to uint32_t before the shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

OptimizeError error(OptimizeError::Kind kind) {
  return OptimizeError::of(kind);
}

// One deflate bit can stand for at most 258 / 2 bytes (a 1-bit length code and a 1-bit distance
// code), so a stream of n bytes never inflates to more than this.
uint64_t max_inflated_from(std::size_t compressed) {
  // 129 bytes per bit times 8 bits gives the 1032, so a 20-byte stream is bounded at 21,664 bytes.
  return uint64_t{compressed} * 1032 + 1024;
}

// A damaged chunk, named when its name is one (four ASCII letters): the bytes of a damaged name
// say nothing to a reader.
OptimizeError crc_mismatch(const ChunkName& name) {
  const bool letters = std::all_of(
      name.begin(), name.end(), [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  const std::string which = letters ? "the " + chunk_name_text(name) + " chunk" : std::string("a chunk");
  return OptimizeError::other("Checksum mismatch in " + which + "; the file is damaged");
}

bool names_equal(const ChunkName& a, const char (&b)[5]) {
  return a == chunk_name(b);
}

}  // namespace

// Names are compared with their case. read_png_chunks asks only after it has taken IHDR, PLTE,
// tRNS and IDAT, so even All cannot remove those.
bool strip_keeps(const StripMode& strip, const ChunkName& name) {
  switch (strip.kind) {
    case StripMode::Kind::None: return true;
    case StripMode::Kind::Strip: return !strip.names.contains(name);
    case StripMode::Kind::Safe:
      for (const char* safe : {"acTL", "cICP", "fcTL", "fdAT", "iCCP", "pHYs", "sRGB"}) {
        if (std::memcmp(name.data(), safe, 4) == 0) return true;
      }
      return false;
    case StripMode::Kind::Keep: return strip.names.contains(name);
    case StripMode::Kind::All: return false;
  }
  return true;
}

// Looks at two nested boxes, each a big-endian length followed by a four-letter type: an outer
// jumb whose first child is a jumd that starts with c2pa. Lengths are checked against their
// container before the bytes they cover are read. A payload that fails a check is not an error,
// just not a manifest.
bool is_c2pa_manifest(std::span<const uint8_t> p) {
  if (p.size() < 8) return false;
  const uint64_t l1 = be32(p.data());
  if (l1 < 8 || l1 > p.size() || std::memcmp(p.data() + 4, "jumb", 4) != 0 || l1 < 16) return false;
  const uint64_t l2 = be32(p.data() + 8);
  // The subtraction cannot wrap, since l1 is at least 16 here. The child has to fit in what the
  // outer box has left after its own 8-byte head.
  if (l2 < 8 || l2 > l1 - 8 || std::memcmp(p.data() + 12, "jumd", 4) != 0 || l2 <= 11) return false;
  // l1 >= 16 and l2 >= 12 with l2 <= l1 - 8 puts bytes 16-19 inside the payload.
  return std::memcmp(p.data() + 16, "c2pa", 4) == 0;
}

// The offset moves only when a chunk is returned; at IEND and on errors it stays where it was. The
// payload is a view, so `bytes` must outlive the ChunkView.
std::expected<std::optional<ChunkView>, OptimizeError> read_chunk_at(std::span<const uint8_t> bytes,
                                                                     std::size_t& offset,
                                                                     bool accept_bad_crc) {
  const std::size_t remaining = offset <= bytes.size() ? bytes.size() - offset : 0;
  if (remaining < 4) return std::unexpected(error(OptimizeError::Kind::TruncatedData));
  // Held in 64 bits so that adding 12 cannot wrap: a stored length of 0xFFFFFFFF gives
  // 4,294,967,307 and is refused, where 32 bits would give 11.
  const uint64_t length = be32(bytes.data() + offset);
  if (length + 12 > remaining) return std::unexpected(error(OptimizeError::Kind::TruncatedData));
  const uint8_t* at = bytes.data() + offset;
  ChunkView chunk{{at[4], at[5], at[6], at[7]}, bytes.subspan(offset + 8, static_cast<std::size_t>(length))};
  // This comes after the length check but before the checksum, so a shortened IEND is refused
  // while its CRC is not looked at.
  if (names_equal(chunk.name, "IEND")) return std::optional<ChunkView>{};
  if (!accept_bad_crc) {
    const uint32_t stored = be32(at + 8 + length);
    // The checksum covers name and payload but not the length field, hence the start at byte 4 and
    // the 4 extra bytes.
    const uint32_t actual = crc32(std::span<const uint8_t>(at + 4, static_cast<std::size_t>(length) + 4));
    if (stored != actual) return std::unexpected(crc_mismatch(chunk.name));
  }
  offset += static_cast<std::size_t>(length) + 12;
  return std::optional<ChunkView>{chunk};
}

// The colour type is settled before the depth, because the allowed depths and the error text
// depend on it. An indexed image with neither a palette nor a legal depth is therefore reported
// for the palette. PLTE or tRNS data that the colour type has no use for is dropped.
std::expected<ImageHeader, OptimizeError> read_image_header(std::span<const uint8_t> ihdr,
                                                            std::optional<std::vector<uint8_t>> plte,
                                                            std::optional<std::vector<uint8_t>> trns) {
  if (ihdr.size() < 13) return std::unexpected(error(OptimizeError::Kind::TruncatedData));
  ImageHeader header;
  ColorMode& mode = header.color_mode;
  switch (ihdr[9]) {
    case 0:
      mode = ColorMode::grayscale();
      // A tRNS too short for the colour type leaves the transparent value unset instead of
      // failing; bytes past the needed ones are ignored.
      if (trns && trns->size() >= 2) mode.transparent_shade = be16(trns->data());
      break;
    case 2:
      mode = ColorMode::rgb();
      if (trns && trns->size() >= 6) {
        mode.transparent_color =
            std::array<uint16_t, 3>{be16(trns->data()), be16(trns->data() + 2), be16(trns->data() + 4)};
      }
      break;
    case 3: {
      if (!plte) return std::unexpected(OptimizeError::other("no palette in indexed image"));
      std::vector<Rgba> palette;
      palette.reserve(plte->size() / 3);
      // A partial triple at the end is dropped: 7 bytes make 2 entries.
      for (std::size_t i = 0; i + 3 <= plte->size(); i += 3)
        palette.push_back({(*plte)[i], (*plte)[i + 1], (*plte)[i + 2], 255});
      if (trns) {
        // Entries past the end of tRNS keep their alpha of 255, and alphas past the end of the
        // palette are ignored.
        for (std::size_t i = 0; i < std::min(palette.size(), trns->size()); ++i) palette[i].a = (*trns)[i];
      }
      mode = ColorMode::indexed(std::move(palette));
      break;
    }
    case 4: mode = ColorMode::gray_alpha(); break;
    case 6: mode = ColorMode::rgba(); break;
    default: return std::unexpected(OptimizeError::other("Unexpected color type in header"));
  }
  const uint8_t depth = ihdr[8];
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) {
    return std::unexpected(OptimizeError::other("Unexpected bit depth"));
  }
  bool allowed = false;
  // Grey takes each depth that passed the check above, indexed stops at 8, and the other kinds
  // start at 8.
  switch (mode.kind) {
    case ColorKind::Grayscale: allowed = true; break;
    case ColorKind::Indexed: allowed = depth <= 8; break;
    default: allowed = depth >= 8; break;
  }
  if (!allowed) return std::unexpected(OptimizeError::invalid_depth_for_type(depth, mode));
  if (ihdr[12] > 1) return std::unexpected(OptimizeError::other("Unexpected interlacing in header"));
  header.depth = static_cast<SampleDepth>(depth);
  header.interlaced = ihdr[12] == 1;
  header.width = be32(ihdr.data());
  header.height = be32(ihdr.data() + 4);
  // An image without pixels has no lines to hold, and an empty palette image cannot be written.
  if (header.width == 0 || header.height == 0)
    return std::unexpected(error(OptimizeError::Kind::InvalidData));
  return header;
}

// `x` is the filtered line, `b` the restored line above and `r` the result; `b` and `r` need at
// least as many bytes as `x`. Sums wrap modulo 256. The first `u` bytes have no pixel to their
// left and count it as zero. The loops must run forward, since r[i - u] has to be restored before
// it is used.
bool undo_line_filter(uint8_t filter, unsigned unit, std::span<const uint8_t> x, std::span<const uint8_t> b,
                      std::span<uint8_t> r) {
  const std::size_t n = x.size();
  const std::size_t u = std::min<std::size_t>(unit, n);
  switch (filter) {
    case 0: std::copy(x.begin(), x.end(), r.begin()); return true;
    case 1:
      for (std::size_t i = 0; i < u; ++i) r[i] = x[i];
      for (std::size_t i = u; i < n; ++i) r[i] = static_cast<uint8_t>(x[i] + r[i - u]);
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(x[i] + b[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < u; ++i) r[i] = static_cast<uint8_t>(x[i] + (b[i] >> 1));
      // The sum is formed in unsigned, not in a byte: 200 and 100 average to 150, where an 8-bit
      // sum would wrap to 44 and give 22.
      for (std::size_t i = u; i < n; ++i)
        r[i] = static_cast<uint8_t>(x[i] + ((unsigned{r[i - u]} + b[i]) >> 1));
      return true;
    case 4:
      // With a and c zero, Paeth predicts b.
      for (std::size_t i = 0; i < u; ++i) r[i] = static_cast<uint8_t>(x[i] + b[i]);
      for (std::size_t i = u; i < n; ++i) {
        const int a = r[i - u], bb = b[i], c = b[i - u];
        const int p = a + bb - c;
        const int pa = std::abs(p - a), pb = std::abs(p - bb), pc = std::abs(p - c);
        // Ties go to a, then bb, then c. The order is part of the PNG format and cannot change: a
        // = 12, bb = 6, c = 10 give p = 8 and distances 4, 2, 2, so 6 is predicted and not 10.
        const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? bb : c);
        r[i] = static_cast<uint8_t>(x[i] + pred);
      }
      return true;
    default: return false;
  }
}

std::expected<UnfilteredImage, OptimizeError> build_unfiltered_image(const ImageHeader& header,
                                                                     std::span<const uint8_t> stream) {
  if (header.width == 0 || header.height == 0)
    return std::unexpected(error(OptimizeError::Kind::InvalidData));
  const uint64_t expected = inflated_size(header);
  // A stream that cannot hold `expected` bytes is inflated into a buffer of what it can hold;
  // it then comes out short, as it would in a buffer of the full size.
  const uint64_t bound = std::min(expected, max_inflated_from(stream.size()));
  VELMORA_TRY(auto inflated, decompress_idat(stream, bound));
  // From here on the buffer has exactly the size the header calls for, which the slicing into
  // lines relies on.
  if (inflated.size() != expected) return std::unexpected(error(OptimizeError::Kind::TruncatedData));

  UnfilteredImage image{header, {}};
  const unsigned unit = header.filter_unit();
  LineWalk walk = LineWalk::over(header, inflated.size(), true);
  // Stands in for the missing line above. It lives outside the loop because `previous` keeps
  // pointing into it.
  std::vector<uint8_t> zeros;
  std::span<const uint8_t> previous;
  std::size_t offset = 0;
  uint8_t pass = 0;
  // Lines hold one filter byte each, so the samples are at most this long.
  image.samples.resize(inflated.size());
  std::size_t out = 0;
  bool first = true;
  while (auto line = walk.next()) {
    const std::size_t n = line->length - 1;
    // Filters do not reach across Adam7 passes, so the first line of a pass is restored against
    // zeros. Line lengths can also differ between passes, and `previous` must match the new one.
    if (first || (line->interlaced && line->pass != pass)) {
      zeros.assign(n, 0);
      previous = zeros;
    }
    first = false;
    pass = line->pass;
    const uint8_t filter = inflated[offset];
    std::span<const uint8_t> x(inflated.data() + offset + 1, n);
    std::span<uint8_t> r(image.samples.data() + out, n);
    if (!undo_line_filter(filter, unit, x, previous, r)) {
      return std::unexpected(error(OptimizeError::Kind::InvalidData));
    }
    previous = r;
    offset += line->length;
    out += n;
  }
  image.samples.resize(out);
  return image;
}

std::expected<ParsedPng, OptimizeError> read_png_chunks(std::span<const uint8_t> bytes,
                                                        const PngOptions& options) {
  if (bytes.size() < 8) return std::unexpected(error(OptimizeError::Kind::TruncatedData));
  if (std::memcmp(bytes.data(), kSignature, 8) != 0)
    return std::unexpected(error(OptimizeError::Kind::NotPNG));

  ParsedPng parsed;
  std::optional<std::vector<uint8_t>> ihdr, plte, trns;
  // fcTL and fdAT chunks share this one counter, which starts at 0 and follows file order.
  uint32_t expected_sequence = 0;
  std::size_t offset = 8;
  for (;;) {
    VELMORA_TRY(auto next, read_chunk_at(bytes, offset, options.accept_bad_crc));
    if (!next) break;
    const ChunkView& chunk = *next;
    if (names_equal(chunk.name, "IHDR")) {
      // emplace replaces an earlier value, so the last IHDR counts; the same holds for PLTE and
      // tRNS.
      ihdr.emplace(chunk.payload.begin(), chunk.payload.end());
      continue;
    }
    if (names_equal(chunk.name, "PLTE")) {
      plte.emplace(chunk.payload.begin(), chunk.payload.end());
      continue;
    }
    if (names_equal(chunk.name, "tRNS")) {
      trns.emplace(chunk.payload.begin(), chunk.payload.end());
      continue;
    }
    if (names_equal(chunk.name, "IDAT")) {
      // The marker is added while no image bytes have been gathered, so a stream split over
      // several filled IDAT chunks gets one, at the first.
      if (parsed.idat_stream.empty()) parsed.kept_chunks.push_back({chunk.name, {}});
      parsed.idat_stream.insert(parsed.idat_stream.end(), chunk.payload.begin(), chunk.payload.end());
      continue;
    }
    if (!strip_keeps(options.strip, chunk.name)) {
      if (names_equal(chunk.name, "acTL")) {
        log_text(log::Level::Warn, kLogPng,
                 "Stripping animation data from APNG - image will become standard PNG");
      }
      continue;
    }
    const bool is_fctl = names_equal(chunk.name, "fcTL");
    const bool is_fdat = names_equal(chunk.name, "fdAT");
    if (is_fctl || is_fdat) {
      if (chunk.payload.size() < 4) return std::unexpected(error(OptimizeError::Kind::TruncatedData));
      if (be32(chunk.payload.data()) != expected_sequence) {
        return std::unexpected(error(OptimizeError::Kind::APNGOutOfOrder));
      }
      const uint8_t* p = chunk.payload.data();
      // An fcTL ahead of the image data belongs to the IDAT image itself, so it stays a kept
      // chunk; later ones open an AnimationFrame.
      if (is_fctl && parsed.idat_stream.empty()) {
        ++expected_sequence;
        parsed.kept_chunks.push_back({chunk.name, {chunk.payload.begin(), chunk.payload.end()}});
      } else if (is_fctl) {
        if (chunk.payload.size() < 26) return std::unexpected(error(OptimizeError::Kind::TruncatedData));
        ++expected_sequence;
        parsed.animation_frames.push_back(AnimationFrame{be32(p + 4),
                                                         be32(p + 8),
                                                         be32(p + 12),
                                                         be32(p + 16),
                                                         be16(p + 20),
                                                         be16(p + 22),
                                                         p[24],
                                                         p[25],
                                                         {}});
      } else {
        if (parsed.animation_frames.empty())
          return std::unexpected(error(OptimizeError::Kind::APNGOutOfOrder));
        ++expected_sequence;
        auto& data = parsed.animation_frames.back().data;
        // The first 4 bytes are the sequence number and not part of the compressed data.
        data.insert(data.end(), chunk.payload.begin() + 4, chunk.payload.end());
      }
      continue;
    }
    // A strip mode that drops caBX by name never gets here. With None the manifest is left out
    // silently; a Keep or Strip setting that retains it makes the read fail, since a rewritten
    // file would invalidate it.
    if (names_equal(chunk.name, "caBX") && is_c2pa_manifest(chunk.payload)) {
      if (options.strip.kind == StripMode::Kind::None) continue;
      return std::unexpected(error(OptimizeError::Kind::C2PAMetadataPreventsChanges));
    }
    parsed.kept_chunks.push_back({chunk.name, {chunk.payload.begin(), chunk.payload.end()}});
  }

  // Tested before IHDR, so a file with neither chunk is reported for IDAT.
  if (parsed.idat_stream.empty()) return std::unexpected(OptimizeError::chunk_missing("IDAT"));
  if (!ihdr) return std::unexpected(OptimizeError::chunk_missing("IHDR"));
  VELMORA_TRY(auto header, read_image_header(*ihdr, std::move(plte), std::move(trns)));
  VELMORA_TRY(auto image, build_unfiltered_image(header, parsed.idat_stream));
  parsed.image = std::make_shared<const UnfilteredImage>(std::move(image));
  return parsed;
}

}  // namespace velmora::png
