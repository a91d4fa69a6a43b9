/*
 * Rewrites the pixels of an image into another colour type and gives back a new image, or null
 * when the input's kind, depth or content rules it out. The functions work on whole-byte samples,
 * so a pixel has a fixed size in bytes and the image can be read as one run without regard to
 * lines. Where transparency changes its form, between an alpha channel, a single transparent value
 * and palette alpha, samples and colour mode are changed together. ColorTable serves the
 * conversion to a palette by numbering the distinct colours.
 */
#include "core/png_optimiser/internal/reduction/color.h"

#include <array>
#include <cstring>

namespace velmora::png {
namespace {

// The callers compute pixel sizes in whole bytes and rely on the depth being 8 or 16.
bool accepts_alpha_image(const UnfilteredImage& image) {
  const ImageHeader& h = image.header;
  return has_alpha_channel(h.color_mode.kind) &&
         (h.depth == SampleDepth::Eight || h.depth == SampleDepth::Sixteen);
}

bool all_bytes(const uint8_t* p, std::size_t n, uint8_t v) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != v) return false;
  }
  return true;
}

// Colours of up to 4 bytes in order of first appearance, at most 256 of them.
class ColorTable {
 public:
  // Position of `key`, added when new; -1 once a 257th colour would be needed.
  int find_or_add(uint32_t key) {
    // Linear probing: a slot taken by another key leads to the next one, wrapping at 1024. No more
    // than 256 slots are ever filled, so a search for an unknown key reaches an empty slot and
    // ends.
    uint32_t slot = hash(key);
    for (;;) {
      // A separate flag marks used slots because key 0 is a real colour, such as black in RGB.
      if (!used_[slot]) {
        // Reached only for a colour not yet in the table, so a full table still finds the colours
        // it holds.
        if (colors_.size() == 256) return -1;
        used_[slot] = true;
        keys_[slot] = key;
        index_[slot] = static_cast<uint8_t>(colors_.size());
        colors_.push_back(key);
        return index_[slot];
      }
      if (keys_[slot] == key) return index_[slot];
      slot = (slot + 1) & (kSlots - 1);
    }
  }
  const std::vector<uint32_t>& colors() const { return colors_; }

 private:
  static constexpr uint32_t kSlots = 1024;
  // Keeps the top 10 bits of the 32-bit product, which gives 0 to 1023. The shift has to change
  // together with kSlots.
  static uint32_t hash(uint32_t key) { return (key * 2654435761u) >> 22; }
  std::array<uint32_t, kSlots> keys_{};
  std::array<uint8_t, kSlots> index_{};
  std::array<bool, kSlots> used_{};
  std::vector<uint32_t> colors_ = [] {
    std::vector<uint32_t> v;
    v.reserve(257);
    return v;
  }();
};

}  // namespace

// Alpha is the last sample of a pixel, so `colour` is the number of bytes before it. A 16-bit
// alpha counts as zero only when both of its bytes are. An image comes back even when no pixel
// needed clearing.
SharedImage clear_transparent_pixels(const UnfilteredImage& image) {
  if (!accepts_alpha_image(image)) return nullptr;
  const ImageHeader& h = image.header;
  const std::size_t sample = h.depth == SampleDepth::Sixteen ? 2 : 1;
  const std::size_t pixel = channels(h.color_mode.kind) * sample;
  const std::size_t colour = pixel - sample;
  const std::size_t count = image.samples.size() / pixel;
  std::vector<uint8_t> out(image.samples.begin(), image.samples.begin() + count * pixel);
  for (std::size_t k = 0; k < count; ++k) {
    uint8_t* p = out.data() + k * pixel;
    if (all_bytes(p + colour, sample, 0)) std::memset(p, 0, pixel);
  }
  return make_image(h, std::move(out));
}

// The first pass requires each alpha to be fully opaque or, with cleanup, fully transparent, and
// records the levels that opaque pixels use. The second pass copies the colours and gives all
// transparent pixels one unused level, which the new colour mode names as transparent. If an
// opaque pixel had that level, it would disappear as well.
SharedImage drop_alpha_channel(const UnfilteredImage& image, bool alpha_cleanup) {
  if (!accepts_alpha_image(image)) return nullptr;
  const ImageHeader& h = image.header;
  const bool gray = h.color_mode.kind == ColorKind::GrayscaleAlpha;
  const std::size_t sample = h.depth == SampleDepth::Sixteen ? 2 : 1;
  const std::size_t pixel = channels(h.color_mode.kind) * sample;
  const std::size_t colour = pixel - sample;
  const std::size_t count = image.samples.size() / pixel;
  const uint8_t* in = image.samples.data();

  bool any_transparent = false;
  std::array<bool, 256> used{};
  for (std::size_t k = 0; k < count; ++k) {
    const uint8_t* p = in + k * pixel;
    if (all_bytes(p + colour, sample, 255)) {
      // The fill is one byte repeated, so only a colour made of equal bytes can collide with it.
      // An opaque RGB pixel 1, 2, 3 blocks no level.
      if (alpha_cleanup && all_bytes(p, colour, p[0])) used[p[0]] = true;
      continue;
    }
    if (!alpha_cleanup || !all_bytes(p + colour, sample, 0)) return nullptr;
    any_transparent = true;
  }

  int level = -1;
  if (any_transparent) {
    if (gray) {
      // These levels survive packing to low depths: by the steps in pack_bit_depth, 0 and 255 fit
      // 1 bit, and 85 and 170 fit 2 bits. When all four are taken, the loop below finds the lowest
      // free level.
      for (int v : {0, 255, 85, 170}) {
        if (!used[v]) {
          level = v;
          break;
        }
      }
    }
    for (int v = 0; level < 0 && v < 256; ++v) {
      if (!used[v]) level = v;
    }
    if (level < 0) return nullptr;
  }

  std::vector<uint8_t> out(count * colour);
  for (std::size_t k = 0; k < count; ++k) {
    const uint8_t* p = in + k * pixel;
    uint8_t* q = out.data() + k * colour;
    // The first pass let no partial alpha through, so a pixel that is not opaque is fully
    // transparent here.
    if (level >= 0 && !all_bytes(p + colour, sample, 255)) {
      std::memset(q, level, colour);
    } else {
      std::memcpy(q, p, colour);
    }
  }
  ImageHeader header = h;
  if (gray) {
    header.color_mode = ColorMode::grayscale();
    // The fill puts the same byte in both halves of a 16-bit sample, so the header needs level *
    // 257: level 2 becomes 0x0202, which is 514.
    if (level >= 0)
      header.color_mode.transparent_shade = static_cast<uint16_t>(sample == 2 ? level * 257 : level);
  } else {
    header.color_mode = ColorMode::rgb();
    if (level >= 0) {
      const uint16_t v = static_cast<uint16_t>(sample == 2 ? level * 257 : level);
      header.color_mode.transparent_color = std::array<uint16_t, 3>{v, v, v};
    }
  }
  return make_image(std::move(header), std::move(out));
}

SharedImage rgb_to_gray(const UnfilteredImage& image) {
  const ImageHeader& h = image.header;
  const ColorKind kind = h.color_mode.kind;
  if (kind != ColorKind::RGB && kind != ColorKind::RGBA) return nullptr;
  if (h.depth != SampleDepth::Eight && h.depth != SampleDepth::Sixteen) return nullptr;
  const std::size_t sample = h.depth == SampleDepth::Sixteen ? 2 : 1;
  const bool alpha = kind == ColorKind::RGBA;
  const std::size_t pixel = (alpha ? 4 : 3) * sample;
  const std::size_t out_pixel = (alpha ? 2 : 1) * sample;
  const std::size_t count = image.samples.size() / pixel;
  const uint8_t* in = image.samples.data();
  for (std::size_t k = 0; k < count; ++k) {
    const uint8_t* p = in + k * pixel;
    if (std::memcmp(p, p + sample, sample) != 0 || std::memcmp(p, p + 2 * sample, sample) != 0)
      return nullptr;
  }
  std::vector<uint8_t> out(count * out_pixel);
  for (std::size_t k = 0; k < count; ++k) {
    const uint8_t* p = in + k * pixel;
    uint8_t* q = out.data() + k * out_pixel;
    std::memcpy(q, p + 2 * sample, sample);
    if (alpha) std::memcpy(q + sample, p + 3 * sample, sample);
  }
  ImageHeader header = h;
  if (alpha) {
    header.color_mode = ColorMode::gray_alpha();
  } else {
    header.color_mode = ColorMode::grayscale();
    // A transparent colour with unequal channels matches none of these grey pixels, so leaving it
    // out changes nothing visible.
    if (const auto& c = h.color_mode.transparent_color; c && (*c)[0] == (*c)[1] && (*c)[1] == (*c)[2]) {
      header.color_mode.transparent_shade = (*c)[0];
    }
  }
  return make_image(std::move(header), std::move(out));
}

// Packs each pixel's bytes into one key and writes the key's number in the table as the index. The
// palette is then decoded from the keys in the same order, so entry i belongs to index i. A
// transparent value turns into alpha 0 on its entry. A 257th colour ends the conversion with null.
SharedImage reduce_to_indexed(const UnfilteredImage& image, bool reduce_to_grayscale) {
  const ImageHeader& h = image.header;
  const ColorKind kind = h.color_mode.kind;
  if (kind == ColorKind::Indexed || h.depth != SampleDepth::Eight) return nullptr;
  if (!transparency_fits_depth(h)) return nullptr;
  if (!reduce_to_grayscale && (kind == ColorKind::Grayscale || kind == ColorKind::GrayscaleAlpha))
    return nullptr;
  const std::size_t pixel = channels(kind);
  const std::size_t count = image.samples.size() / pixel;
  const uint8_t* in = image.samples.data();
  ColorTable table;
  std::vector<uint8_t> out(count);
  uint32_t last_key = 0;
  int last_index = -1;
  for (std::size_t k = 0; k < count; ++k) {
    const uint8_t* p = in + k * pixel;
    uint32_t key = 0;
    // The first channel ends up highest: RGB 1, 2, 3 gives 0x010203. The decoding below depends on
    // this layout.
    for (std::size_t c = 0; c < pixel; ++c) key = key << 8 | p[c];
    // Runs of one colour skip the lookup. The test for a negative index forces it on the first
    // pixel, whose key may equal the initial last_key of 0.
    if (key != last_key || last_index < 0) {
      last_index = table.find_or_add(key);
      if (last_index < 0) return nullptr;
      last_key = key;
    }
    out[k] = static_cast<uint8_t>(last_index);
  }
  std::vector<Rgba> palette;
  palette.reserve(table.colors().size());
  const ColorMode& mode = h.color_mode;
  for (uint32_t key : table.colors()) {
    switch (kind) {
      case ColorKind::Grayscale: {
        const uint8_t g = static_cast<uint8_t>(key);
        const bool clear = mode.transparent_shade && *mode.transparent_shade == g;
        palette.push_back({g, g, g, static_cast<uint8_t>(clear ? 0 : 255)});
        break;
      }
      case ColorKind::RGB: {
        const uint8_t r = static_cast<uint8_t>(key >> 16), g = static_cast<uint8_t>(key >> 8),
                      b = static_cast<uint8_t>(key);
        const auto& t = mode.transparent_color;
        const bool clear = t && (*t)[0] == r && (*t)[1] == g && (*t)[2] == b;
        palette.push_back({r, g, b, static_cast<uint8_t>(clear ? 0 : 255)});
        break;
      }
      case ColorKind::GrayscaleAlpha: {
        const uint8_t g = static_cast<uint8_t>(key >> 8);
        palette.push_back({g, g, g, static_cast<uint8_t>(key)});
        break;
      }
      case ColorKind::RGBA:
        palette.push_back({static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                           static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)});
        break;
      case ColorKind::Indexed: break;
    }
  }
  ImageHeader header = h;
  header.color_mode = ColorMode::indexed(std::move(palette));
  return make_image(std::move(header), std::move(out));
}

SharedImage expand_palette(const UnfilteredImage& image, bool reduce_to_grayscale, bool alpha_cleanup) {
  const ImageHeader& h = image.header;
  if (h.color_mode.kind != ColorKind::Indexed || h.depth != SampleDepth::Eight) return nullptr;
  std::vector<Rgba> palette = h.color_mode.palette;
  // Has to come before the grey test: an entry 1, 2, 3 with alpha 0 becomes all zeros and no
  // longer prevents grey output.
  if (alpha_cleanup) {
    for (Rgba& e : palette) {
      if (e.a == 0) e = {0, 0, 0, 0};
    }
  }
  bool gray = reduce_to_grayscale;
  bool alpha = false;
  // All entries count, whether a pixel uses them or not, so one unused coloured entry is enough to
  // force RGB.
  for (const Rgba& e : palette) {
    if (e.r != e.g || e.g != e.b) gray = false;
    if (e.a != 255) alpha = true;
  }
  const std::size_t bytes = (gray ? 1 : 3) + (alpha ? 1 : 0);
  const uint64_t count = image.samples.size();
  // Limits the growth over one byte per pixel. RGB adds 2 bytes per pixel, so 10000 pixels pass
  // and 10001 do not; opaque grey adds nothing and passes at any size.
  if (count * bytes - count > 20000) return nullptr;
  // Every index has an entry; those beyond the palette are opaque black.
  std::array<Rgba, 256> lookup;
  // The filler is both grey and opaque, so each of the four output modes can express it, and the
  // choice made above still holds.
  lookup.fill(Rgba{0, 0, 0, 255});
  for (std::size_t i = 0; i < palette.size() && i < 256; ++i) lookup[i] = palette[i];
  std::vector<uint8_t> out(count * bytes);
  uint8_t* q = out.data();
  for (uint8_t index : image.samples) {
    const Rgba& e = lookup[index];
    if (gray) {
      *q++ = e.b;
    } else {
      *q++ = e.r;
      *q++ = e.g;
      *q++ = e.b;
    }
    if (alpha) *q++ = e.a;
  }
  ImageHeader header = h;
  header.color_mode = gray ? (alpha ? ColorMode::gray_alpha() : ColorMode::grayscale())
                           : (alpha ? ColorMode::rgba() : ColorMode::rgb());
  return make_image(std::move(header), std::move(out));
}

}  // namespace velmora::png
