/*
 * Writes PNGs with the helper and checks them in two ways: libpng reads the header, rows and texts
 * back, and a small walk over the raw bytes lists the chunk order. The tests cover the colour
 * types with different depths and interlacing, the place of texts and custom chunks, the effect of
 * the compression level, and the two kinds of refusal.
 */
#include "testing/libpng_file.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What libpng reads back from a file: its header, its rows with interlacing undone, its texts.
struct ReadBack {
  std::uint32_t width = 0, height = 0;
  int depth = 0, color_type = 0, interlace = 0;
  int palette_entries = 0;
  bool has_trns = false;
  Bytes rows;
  std::vector<std::pair<std::string, std::string>> texts;
};

ReadBack read_with_libpng(const Bytes& file) {
  // Reading starts at byte 8, since the signature is checked separately and png_set_sig_bytes
  // tells libpng that it has been consumed.
  struct Source {
    const Bytes* bytes;
    std::size_t at;
  } source{&file, 8};
  ReadBack out;
  EXPECT_EQ(png_sig_cmp(file.data(), 0, 8), 0);
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    ADD_FAILURE() << "libpng cannot read the file";
    // Returns a fresh value, because out may have been half filled before the jump.
    return {};
  }
  png_set_read_fn(p, &source, [](png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    // png_error does not return, so a truncated file never reaches the copy below.
    if (s->at + n > s->bytes->size()) png_error(png, "past the end");
    std::memcpy(data, s->bytes->data() + s->at, n);
    s->at += n;
  });
  png_set_sig_bytes(p, 8);
  png_read_info(p, info);
  png_get_IHDR(p, info, &out.width, &out.height, &out.depth, &out.color_type, &out.interlace, nullptr,
               nullptr);
  png_colorp palette = nullptr;
  // Leaves the count at 0 when the file has no palette, which the test relies on.
  png_get_PLTE(p, info, &palette, &out.palette_entries);
  out.has_trns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
  // Makes libpng merge the Adam7 passes into full rows. It is requested before
  // png_read_update_info, which settles the row size read next.
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  const std::size_t row_bytes = png_get_rowbytes(p, info);
  out.rows.resize(row_bytes * out.height);
  std::vector<png_bytep> rows;
  for (std::uint32_t y = 0; y < out.height; ++y) rows.push_back(out.rows.data() + y * row_bytes);
  png_read_image(p, rows.data());
  png_read_end(p, info);
  png_textp texts = nullptr;
  const int count = png_get_text(p, info, &texts, nullptr);
  // The strings belong to info, so they are copied before the structs are destroyed.
  for (int i = 0; i < count; ++i) out.texts.emplace_back(texts[i].key, texts[i].text);
  png_destroy_read_struct(&p, &info, nullptr);
  return out;
}

// The chunk names of a file in order.
std::vector<std::string> chunk_names(const Bytes& file) {
  std::vector<std::string> names;
  // Begins after the 8-byte signature. A chunk takes 12 bytes besides its data: length, name and
  // checksum, 4 each. IHDR has 13 bytes of data, so the second chunk starts at 8 + 12 + 13 = 33.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::size_t length =
        std::size_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    names.emplace_back(reinterpret_cast<const char*>(&file[at + 4]), 4);
    at += 12 + length;
  }
  return names;
}

TEST(LibpngFileTest, EveryColourTypeDepthAndInterlacingReadsBackAsAsked) {
  const struct Case {
    int color_type, depth, channels;
    bool interlaced;
  } cases[] = {{0, 1, 1, false}, {0, 16, 1, true}, {2, 8, 3, true},  {3, 4, 1, false},
               {3, 8, 1, true},  {4, 8, 2, false}, {6, 16, 4, true}, {2, 16, 3, false}};
  for (const Case& c : cases) {
    // 13 × 9: Adam7's passes and sub-byte rows all end part-way.
    LibpngLayout layout{
        .width = 13, .height = 9, .color_type = c.color_type, .depth = c.depth, .interlaced = c.interlaced};
    const std::size_t row_bytes = (13u * c.channels * c.depth + 7) / 8;
    Bytes rows(row_bytes * 9);
    // The cast keeps the low byte, so the pattern wraps around and neighbouring bytes differ.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 29 + i / row_bytes);
    // Bits past the last pixel of a row are not the image's; a reader need not keep them.
    if (const std::size_t used = 13u * c.channels * c.depth % 8; used != 0) {
      // Clears the padding in each row's last byte. At 1 bit, 13 pixels use 5 bits of it, and 0xFF
      // shifted by 3 leaves the mask 0xF8; at 4 bits the mask is 0xF0.
      for (std::size_t y = 0; y < 9; ++y)
        rows[y * row_bytes + row_bytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - used));
    }
    if (c.color_type == 3) {
      // Indices past the palette are not allowed, so each row's bytes pick entries below 16.
      for (std::uint8_t& b : rows) b = c.depth == 8 ? b % 16 : b;
      // Sixteen entries cover every 4-bit index, and the largest value, 47 * 5 = 235, fits a byte.
      for (int i = 0; i < 16 * 3; ++i) layout.palette_rgb.push_back(static_cast<std::uint8_t>(i * 5));
      // Three alpha values for sixteen entries: tRNS may be shorter than the palette, and the
      // remaining entries count as opaque.
      layout.trns = Bytes{0, 128, 255};
    }
    const std::string name =
        std::to_string(c.color_type) + "/" + std::to_string(c.depth) + (c.interlaced ? " interlaced" : "");
    const ReadBack back = read_with_libpng(libpng_file(layout, rows));
    EXPECT_EQ(back.width, 13u) << name;
    EXPECT_EQ(back.height, 9u) << name;
    EXPECT_EQ(back.color_type, c.color_type) << name;
    EXPECT_EQ(back.depth, c.depth) << name;
    EXPECT_EQ(back.interlace, c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE) << name;
    EXPECT_EQ(back.palette_entries, c.color_type == 3 ? 16 : 0) << name;
    EXPECT_EQ(back.has_trns, c.color_type == 3) << name;
    // Exact equality holds because PNG is lossless and the reader asks for no conversion of depth
    // or colour.
    EXPECT_EQ(back.rows, rows) << name;
  }
}

TEST(LibpngFileTest, TextsAndOwnChunksGoWhereAsked) {
  LibpngLayout layout{.width = 2,
                      .height = 1,
                      .color_type = 0,
                      .trns = Bytes{0, 7},
                      .texts = {{"Comment", "before the image"}},
                      .chunks = {{"prVt", {1, 2}, false}, {"laTe", {3}, true}}};
  const Bytes file = libpng_file(layout, Bytes{7, 9});
  // Shows that prVt lands before IDAT and laTe after it, and that the text is written once
  // although both png_write_info and png_write_end see the info struct.
  EXPECT_EQ(chunk_names(file),
            (std::vector<std::string>{"IHDR", "tRNS", "tEXt", "prVt", "IDAT", "laTe", "IEND"}));
  const ReadBack back = read_with_libpng(file);
  EXPECT_EQ(back.texts, (std::vector<std::pair<std::string, std::string>>{{"Comment", "before the image"}}));
  EXPECT_EQ(back.rows, (Bytes{7, 9}));
  // The compression level reaches zlib: level 0 stores the rows, level 9 packs them.
  Bytes zeros(64 * 64 * 3);
  // Assigning a whole new layout also resets the chunks, texts and transparency of the first half.
  // The image is RGB by default, so 64 rows of 192 bytes use up the 12,288 zeros.
  layout = {.width = 64, .height = 64, .compression_level = 0, .filters = PNG_FILTER_NONE};
  const std::size_t stored = libpng_file(layout, zeros).size();
  layout.compression_level = 9;
  // Stored data must exceed the raw size, as filter bytes and chunk framing are added and nothing
  // is packed.
  EXPECT_GT(stored, zeros.size());
  EXPECT_LT(libpng_file(layout, zeros).size(), 200u);
}

TEST(LibpngFileTest, LayoutsLibpngRefusesThrowWithItsMessage) {
  // One byte short of the 48 needed, so the helper's own size check throws before libpng is
  // involved.
  EXPECT_THROW(libpng_file({.width = 4, .height = 4}, Bytes(4 * 4 * 3 - 1)), std::runtime_error);
  try {
    // Three bytes pass the size check, since 9 bits need 2, so the refusal comes from libpng's
    // header check and carries the prefix tested below.
    libpng_file({.width = 1, .height = 1, .color_type = 2, .depth = 3}, Bytes(3));
    ADD_FAILURE() << "a depth of 3 was written";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("libpng: ")) << e.what();
  }
}

}  // namespace
}  // namespace velmora::testing
