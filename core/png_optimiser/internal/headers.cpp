/*
 * Applies the chunk rules on both sides of the optimisation. Beforehand, adjust_color_chunks
 * settles the conflict between iCCP and sRGB, shrinks or replaces the profile where it can, and
 * switches off reductions in the options that the remaining chunks rule out. Afterwards,
 * chunks_after_mode_change compares the final header with the input header and erases chunks whose
 * meaning depended on the old encoding. Both edit the caller's chunk list in place and keep the
 * order of what stays.
 */
#include "core/png_optimiser/internal/headers.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/base/status_macros.h"
#include "core/png_optimiser/internal/deflate/deflater.h"
#include "core/png_optimiser/internal/log_records.h"

namespace velmora::png {
namespace {

// The same name set has opposite meanings: under Strip it lists what goes, under Keep what stays.
// None answers false, so without stripping an iCCP is neither dropped in favour of sRGB nor
// converted to it.
bool srgb_survives_stripping(const StripMode& strip) {
  switch (strip.kind) {
    case StripMode::Kind::Strip: return !strip.names.contains(chunk_name("sRGB"));
    case StripMode::Kind::Safe: return true;
    case StripMode::Kind::Keep: return strip.names.contains(chunk_name("sRGB"));
    case StripMode::Kind::None:
    case StripMode::Kind::All: return false;
  }
  return false;
}

void remove_named(std::vector<KeptChunk>& chunks, std::initializer_list<ChunkName> names, log::Level level,
                  const char* reason) {
  std::erase_if(chunks, [&](const KeptChunk& c) {
    if (std::find(names.begin(), names.end(), c.name) == names.end()) return false;
    log_lazy(level, kLogHeaders, [&] {
      return "Removing " + chunk_name_text(c.name) + " chunk as it no longer matches the " + reason;
    });
    return true;
  });
}

void disable_grayscale(PngOptions& options) {
  // Returning early keeps the log from reporting a change when the option was already off.
  if (!options.reduce_to_grayscale) return;
  log_text(log::Level::Debug, kLogHeaders,
           "Disabling grayscale reduction due to presence of sRGB or iCCP chunk");
  options.reduce_to_grayscale = false;
}

// Called on every return path of adjust_color_chunks, so an animated image gets its limits
// whatever happened to its colour chunks.
void apng_rule(const std::vector<KeptChunk>& chunks, PngOptions& options) {
  const bool animated = std::any_of(chunks.begin(), chunks.end(),
                                    [](const KeptChunk& c) { return c.name == chunk_name("acTL"); });
  if (!animated) return;
  log_text(log::Level::Warn, kLogHeaders, "APNG detected, disabling all reductions");
  options.interlace = InterlaceChoice::Unchanged;
  options.reduce_bit_depth = false;
  options.reduce_color_type = false;
  options.reduce_palette = false;
  options.reduce_to_grayscale = false;
}

}  // namespace

std::expected<std::vector<uint8_t>, OptimizeError> icc_chunk_from_profile(std::span<const uint8_t> profile,
                                                                          uint8_t level, uint64_t limit) {
  // The limit covers only the compressed stream; the five bytes put in front of it come on top, so
  // a caller that needs a smaller chunk must still compare sizes.
  VELMORA_TRY(auto compressed, compress_idat(profile, level, limit));
  std::vector<uint8_t> data = {'i', 'c', 'c', 0, 0};
  data.insert(data.end(), compressed.begin(), compressed.end());
  return data;
}

void adjust_color_chunks(std::vector<KeptChunk>& chunks, PngOptions& options) {
  const bool has_srgb = std::any_of(chunks.begin(), chunks.end(),
                                    [](const KeptChunk& c) { return c.name == chunk_name("sRGB"); });
  const bool survives = srgb_survives_stripping(options.strip);
  auto iccp = std::find_if(chunks.begin(), chunks.end(),
                           [](const KeptChunk& c) { return c.name == chunk_name("iCCP"); });

  if (iccp == chunks.end()) {
    if (has_srgb && options.strip.kind == StripMode::Kind::None) disable_grayscale(options);
    apng_rule(chunks, options);
    return;
  }
  if (has_srgb && survives) {
    // The erase invalidates iccp, so this branch has to return without touching it again.
    chunks.erase(iccp);
    log_text(log::Level::Trace, kLogHeaders, "Removing iCCP chunk due to conflict with sRGB chunk");
    apng_rule(chunks, options);
    return;
  }
  const std::vector<uint8_t>& data = iccp->data;
  const auto nul = std::find(data.begin(), data.end(), uint8_t{0});
  // Profile data starts after the name, its NUL and a method byte of 0. The middle test keeps a
  // chunk that ends at the NUL from being read past its end. Data that does not fit this layout is
  // left as it is.
  if (nul != data.end() && nul + 1 != data.end() && *(nul + 1) == 0) {
    // For a four-letter name the NUL is at index 4 and the stream starts at 6.
    const std::size_t start = static_cast<std::size_t>(nul - data.begin()) + 2;
    const std::span<const uint8_t> compressed(data.data() + start, data.size() - start);
    auto profile = decompress_idat(compressed, 2 * uint64_t{compressed.size()} + 1000);
    if (!profile) {
      log_lazy(log::Level::Warn, kLogHeaders,
               [&] { return "Failed to decompress icc: " + profile.error().display_text(); });
    } else if (survives && is_standard_srgb_profile(*profile)) {
      *iccp = KeptChunk{chunk_name("sRGB"), {(*profile)[67]}};
      log_text(log::Level::Trace, kLogHeaders, "Replacing iCCP chunk with equivalent sRGB chunk");
      apng_rule(chunks, options);
      return;
    } else if (options.recompress_idat && !data.empty()) {
      // For a 100-byte chunk the limit is 99. A stream of 97 bytes passes it but makes a chunk of
      // 102, which the size comparison below rejects.
      auto fresh = icc_chunk_from_profile(*profile, options.deflate_level, data.size() - 1);
      if (fresh && fresh->size() < data.size()) {
        // data refers to iccp->data, so the saving must be worked out before the move replaces
        // those bytes.
        const std::size_t saved = data.size() - fresh->size();
        iccp->data = std::move(*fresh);
        log_lazy(log::Level::Debug, kLogHeaders, [&] {
          return "Recompressed iCCP chunk: " + std::to_string(iccp->data.size()) + " (" +
                 std::to_string(saved) + " bytes decrease)";
        });
      }
    }
  }
  // Reached whenever an iCCP chunk stays, even one that could not be read. A profile made for
  // colour data would not fit grayscale samples.
  disable_grayscale(options);
  apng_rule(chunks, options);
}

void remove_stale_ancillary_chunks(std::vector<KeptChunk>& chunks) {
  remove_named(chunks, {chunk_name("bKGD"), chunk_name("sBIT"), chunk_name("hIST")}, log::Level::Warn,
               "image data");
}

void remove_color_space_chunks(std::vector<KeptChunk>& chunks) {
  remove_named(chunks, {chunk_name("iCCP"), chunk_name("sRGB")}, log::Level::Trace, "color type");
}

void chunks_after_mode_change(std::vector<KeptChunk>& chunks, const ImageHeader& final_header,
                              const ImageHeader& input_header) {
  const ColorMode& a = final_header.color_mode;
  const ColorMode& b = input_header.color_mode;
  // Depth or kind alone is enough. When both match, the palette or transparent value decides,
  // because bKGD and hIST refer to palette entries in an indexed image.
  bool stale = final_header.depth != input_header.depth || a.kind != b.kind;
  if (!stale) {
    switch (a.kind) {
      case ColorKind::Indexed: stale = a.palette != b.palette; break;
      case ColorKind::RGB: stale = a.transparent_color != b.transparent_color; break;
      case ColorKind::Grayscale: stale = a.transparent_shade != b.transparent_shade; break;
      default: break;
    }
  }
  if (stale) remove_stale_ancillary_chunks(chunks);
  auto gray = [](ColorKind k) { return k == ColorKind::Grayscale || k == ColorKind::GrayscaleAlpha; };
  // Only a move between grey and colour drops iCCP and sRGB. RGB to RGBA loses bKGD, sBIT and hIST
  // but keeps its colour space.
  if (gray(a.kind) != gray(b.kind)) remove_color_space_chunks(chunks);
}

}  // namespace velmora::png
