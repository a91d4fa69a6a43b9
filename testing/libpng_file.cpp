/*
 * Turns a layout and packed rows into a PNG in memory through libpng's write interface. Callbacks
 * append the output to a vector and keep the error message, and a libpng error jumps back to the
 * setjmp, where it becomes an exception. The header, palette, transparency, profile, texts and
 * early chunks are set on the info struct before png_write_info; the image and the late chunks
 * follow.
 */
#include "testing/libpng_file.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace velmora::testing {
namespace {

void append(png_structp p, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
  out->insert(out->end(), data, data + n);
}
// Output goes to a vector, so there is nothing to flush. A null callback would make libpng fall
// back to its own, which treats the pointer as a stdio file.
void flush(png_structp) {}

// libpng requires that an error handler does not return, so this one stores the message and jumps
// to the setjmp in libpng_file.
void keep_error(png_structp p, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(p)) = message;
  png_longjmp(p, 1);
}
void ignore_warning(png_structp, png_const_charp) {}

// Samples per pixel; grey and palette images both take the default of 1.
int channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

}  // namespace

std::vector<std::uint8_t> libpng_file(const LibpngLayout& layout, std::span<const std::uint8_t> rows) {
  // Everything that changes after setjmp lives behind a pointer, so that a longjmp cannot leave a
  // stale copy of it in a register.
  struct State {
    std::vector<std::uint8_t> out;
    std::string error;
    std::vector<png_color> palette;
    std::vector<png_text> texts;
    std::vector<png_unknown_chunk> before, after;
    std::vector<png_bytep> rows;
  };
  // Rounds up to whole bytes: 13 palette pixels of 4 bits are 52 bits, (52 + 7) / 8 = 7 bytes.
  const std::size_t row_bytes =
      (static_cast<std::size_t>(layout.width) * channels(layout.color_type) * layout.depth + 7) / 8;
  // Checked before any libpng object exists, so this throw has nothing to release.
  if (rows.size() < row_bytes * layout.height) throw std::runtime_error("fewer bytes than the PNG's rows");
  auto state = std::make_unique<State>();
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state->error, keep_error, ignore_warning);
  png_infop info = png_create_info_struct(p);
  // Reached a second time when keep_error jumps. The libpng structs are destroyed here by hand;
  // the state is freed as the exception unwinds.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    throw std::runtime_error("libpng: " + state->error);
  }
  png_set_write_fn(p, &state->out, append, flush);
  if (layout.compression_level) png_set_compression_level(p, *layout.compression_level);
  if (layout.filters) png_set_filter(p, 0, *layout.filters);
  png_set_IHDR(p, info, layout.width, layout.height, layout.depth, layout.color_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (layout.color_type == PNG_COLOR_TYPE_PALETTE) {
    // Takes whole entries and ignores an incomplete last one: 7 bytes give 2 colours.
    for (std::size_t i = 0; i + 2 < layout.palette_rgb.size(); i += 3) {
      state->palette.push_back({layout.palette_rgb[i], layout.palette_rgb[i + 1], layout.palette_rgb[i + 2]});
    }
    png_set_PLTE(p, info, state->palette.data(), static_cast<int>(state->palette.size()));
  }
  if (layout.trns) {
    const std::vector<std::uint8_t>& t = *layout.trns;
    if (layout.color_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(p, info, t.data(), static_cast<int>(t.size()), nullptr);
    } else {
      // Outside palette images tRNS names one transparent colour in big-endian 16-bit samples, so
      // the grey payload 0, 7 becomes 7.
      png_color_16 c{};
      if (layout.color_type == PNG_COLOR_TYPE_GRAY) c.gray = static_cast<png_uint_16>(t[0] << 8 | t[1]);
      if (layout.color_type == PNG_COLOR_TYPE_RGB) {
        c.red = static_cast<png_uint_16>(t[0] << 8 | t[1]);
        c.green = static_cast<png_uint_16>(t[2] << 8 | t[3]);
        c.blue = static_cast<png_uint_16>(t[4] << 8 | t[5]);
      }
      png_set_tRNS(p, info, nullptr, 0, &c);
    }
  }
  if (!layout.icc.empty()) {
    png_set_iCCP(p, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, layout.icc.data(),
                 static_cast<png_uint_32>(layout.icc.size()));
  }
  for (const auto& [key, text] : layout.texts) {
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(key.c_str());
    t.text = const_cast<char*>(text.c_str());
    state->texts.push_back(t);
  }
  if (!state->texts.empty())
    png_set_text(p, info, state->texts.data(), static_cast<int>(state->texts.size()));
  for (const LibpngChunk& c : layout.chunks) {
    png_unknown_chunk u{};
    std::memcpy(u.name, c.name.c_str(), 4);
    u.name[4] = 0;
    u.data = const_cast<png_bytep>(c.data.data());
    u.size = c.data.size();
    // The location decides which call writes the chunk: PNG_HAVE_PLTE goes out with
    // png_write_info, ahead of IDAT, and PNG_AFTER_IDAT with png_write_end.
    u.location = c.after_image ? PNG_AFTER_IDAT : PNG_HAVE_PLTE;
    (c.after_image ? state->after : state->before).push_back(u);
  }
  // Without this libpng may drop chunks it does not know, depending on their names' safe-to-copy
  // bit.
  png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
  if (!state->before.empty()) {
    png_set_unknown_chunks(p, info, state->before.data(), static_cast<int>(state->before.size()));
  }
  png_write_info(p, info);
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    state->rows.push_back(const_cast<png_bytep>(rows.data() + y * row_bytes));
  }
  // Handles interlacing too: libpng picks each Adam7 pass out of the full rows, so callers pass
  // the same rows either way.
  png_write_image(p, state->rows.data());
  if (!state->after.empty()) {
    png_set_unknown_chunks(p, info, state->after.data(), static_cast<int>(state->after.size()));
  }
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return std::move(state->out);
}

}  // namespace velmora::testing
