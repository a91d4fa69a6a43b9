/*
 * Builds small ParsedPng models, writes them and inspects the resulting chunks. parsed_with
 * supplies a one-pixel image with a chosen colour mode and kept chunks, and the tests then replace
 * parts of it. They look at chunk order, transparency, header bytes, CRCs and sequence numbers,
 * and the last one reads the output back to compare it with the model.
 */
#include "core/png_optimiser/internal/png/writer.h"

#include <gtest/gtest.h>

#include "core/png_optimiser/internal/png/reader.h"
#include "core/png_optimiser/testing/png_fixtures.h"

namespace velmora::png {
namespace {

using testing::Bytes;

KeptChunk chunk(const char (&name)[5], Bytes data = {1}) {
  return {chunk_name(name), std::move(data)};
}
// An IDAT chunk without data stands for the position of the image data among the kept chunks.
KeptChunk marker() {
  return {chunk_name("IDAT"), {}};
}

ParsedPng parsed_with(ColorMode mode, std::vector<KeptChunk> kept) {
  ParsedPng png;
  png.image = make_image({1, 1, std::move(mode), SampleDepth::Eight, false}, {0});
  // One filter byte and one sample byte, the filtered data of a single 8-bit grayscale pixel. The
  // writer copies the stream as it is, so other colour modes can use it too.
  png.idat_stream = testing::zlib_deflate({0, 0});
  png.kept_chunks = std::move(kept);
  return png;
}

std::vector<std::string> names(const Bytes& file) {
  std::vector<std::string> out;
  // The result is dereferenced unchecked, so the helper needs a file that list_chunks can split.
  const auto chunks = testing::list_chunks(file);
  for (const auto& c : *chunks) out.push_back(c.name);
  return out;
}

// bKGD stands before pHYs in the model but must come out behind PLTE, while the other leading
// chunks keep their order.
TEST(WritePngChunks, ChunkOrderPutsPaletteAfterLeadingChunksAndBeforeItsDependants) {
  ParsedPng png = parsed_with(ColorMode::indexed({{1, 2, 3, 255}}),
                              {chunk("gAMA"), chunk("bKGD"), chunk("pHYs"), marker(), chunk("tEXt")});
  EXPECT_EQ(names(write_png_chunks(png)),
            (std::vector<std::string>{"IHDR", "gAMA", "pHYs", "PLTE", "bKGD", "IDAT", "tEXt", "IEND"}));
  png.kept_chunks = {marker()};
  EXPECT_EQ(names(write_png_chunks(png)), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
  png.kept_chunks = {chunk("tEXt")};  // without a marker everything leads
  EXPECT_EQ(names(write_png_chunks(png)), (std::vector<std::string>{"IHDR", "tEXt", "PLTE", "IDAT", "IEND"}));
  // The second marker must not produce another IDAT.
  png.kept_chunks = {marker(), chunk("tEXt"), marker()};
  EXPECT_EQ(names(write_png_chunks(png)), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "tEXt", "IEND"}));
}

TEST(WritePngChunks, TransparencyChunksFollowTheColourMode) {
  auto trns = [](ColorMode mode) -> std::optional<Bytes> {
    const auto chunks = testing::list_chunks(write_png_chunks(parsed_with(std::move(mode), {marker()})));
    for (const auto& c : *chunks) {
      if (c.name == "tRNS") return c.data;
    }
    return std::nullopt;
  };
  // The opaque first entry has to stay because tRNS is matched to the palette by position; the two
  // opaque entries at the end are dropped.
  EXPECT_EQ(trns(ColorMode::indexed({{0, 0, 0, 255}, {0, 0, 0, 0}, {0, 0, 0, 255}, {0, 0, 0, 255}})),
            (Bytes{255, 0}));
  EXPECT_EQ(trns(ColorMode::indexed({{0, 0, 0, 255}, {9, 9, 9, 255}})), std::nullopt);
  EXPECT_EQ(trns(ColorMode::grayscale()), std::nullopt);
  EXPECT_EQ(trns(ColorMode::grayscale(0x0102)), (Bytes{1, 2}));
  EXPECT_EQ(trns(ColorMode::rgb(std::array<uint16_t, 3>{1, 2, 0x0304})), (Bytes{0, 1, 0, 2, 3, 4}));
  EXPECT_EQ(trns(ColorMode::rgba()), std::nullopt);
}

TEST(WritePngChunks, HeaderAndCrcs) {
  ParsedPng png = parsed_with(ColorMode::rgba(), {marker()});
  // The samples can be empty because the writer reads only the header of the image. A width of 300
  // fills two bytes, so a wrong byte order would show.
  png.image = make_image({300, 2, ColorMode::rgba(), SampleDepth::Sixteen, true}, {});
  const Bytes file = write_png_chunks(png);
  const auto chunks = *testing::list_chunks(file);
  EXPECT_EQ(chunks[0].data, testing::ihdr(300, 2, 16, 6, 1));
  for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.name;
  EXPECT_TRUE(chunks.back().data.empty());
}

AnimationFrame frame(uint32_t w) {
  AnimationFrame f;
  f.width = w;
  f.height = 1;
  f.delay_num = 1;
  f.delay_den = 25;
  f.dispose_op = 1;
  f.blend_op = 1;
  f.data = {7, 8, 9};
  return f;
}

// Works for fcTL and fdAT alike, as both payloads begin with the number; the payload must have at
// least 4 bytes.
uint32_t sequence_of(const Bytes& payload) {
  return static_cast<uint32_t>(payload[0] << 24 | payload[1] << 16 | payload[2] << 8 | payload[3]);
}

TEST(WritePngChunks, ApngFramesAreRenumberedOneFctlAndOneFdatEach) {
  KeptChunk leading_fctl{chunk_name("fcTL"), frame_control_bytes(frame(1), 0)};
  ParsedPng png = parsed_with(ColorMode::grayscale(), {chunk("acTL", Bytes(8, 0)), leading_fctl, marker()});
  png.animation_frames = {frame(1), frame(1)};
  // Captures png by reference, so the second call sees the kept chunks replaced in between.
  auto numbers = [&] {
    std::vector<std::pair<std::string, uint32_t>> out;
    const auto chunks = testing::list_chunks(write_png_chunks(png));
    for (const auto& c : *chunks) {
      if (c.name == "fcTL" || c.name == "fdAT") out.emplace_back(c.name, sequence_of(c.data));
      // IDAT has no sequence number; the 0 merely fills the pair, which records where the image
      // data lies.
      if (c.name == "IDAT") out.emplace_back("IDAT", 0);
    }
    return out;
  };
  using P = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(numbers(), (P{{"fcTL", 0}, {"IDAT", 0}, {"fcTL", 1}, {"fdAT", 2}, {"fcTL", 3}, {"fdAT", 4}}));
  // With no fcTL ahead of IDAT the count starts at 0 with the first animation frame.
  png.kept_chunks = {chunk("acTL", Bytes(8, 0)), marker()};
  EXPECT_EQ(numbers(), (P{{"IDAT", 0}, {"fcTL", 0}, {"fdAT", 1}, {"fcTL", 2}, {"fdAT", 3}}));
}

TEST(FrameControlBytes, FieldsAreBigEndianInFileOrder) {
  // Four different bytes in the width reveal any swap in their order.
  AnimationFrame f = frame(0x01020304);
  f.x_offset = 5;
  f.y_offset = 6;
  EXPECT_EQ(frame_control_bytes(f, 9),
            (Bytes{0, 0, 0, 9, 1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 6, 0, 1, 0, 25, 1, 1}));
}

TEST(WritePngChunks, ReadingTheOutputGivesTheSameModel) {
  ParsedPng png = parsed_with(
      ColorMode::indexed({{1, 2, 3, 40}, {5, 6, 7, 255}}),
      {chunk("acTL", Bytes(8, 0)), chunk("tEXt", {'a', 0}), marker(), chunk("zTXt", {'b', 0, 0})});
  png.animation_frames = {frame(1)};
  const Bytes file = write_png_chunks(png);
  auto back = read_png_chunks(file, {});
  ASSERT_TRUE(back.has_value()) << back.error().display_text();
  EXPECT_EQ(back->image->header, png.image->header);
  // Equality includes the marker, so the reader has to put it back between tEXt and zTXt, and must
  // not list PLTE or tRNS as kept chunks.
  EXPECT_EQ(back->kept_chunks, png.kept_chunks);
  EXPECT_EQ(back->animation_frames, png.animation_frames);
  EXPECT_EQ(back->idat_stream, png.idat_stream);
}

}  // namespace
}  // namespace velmora::png
