/*
 * Checks the reader on PNG files put together in memory by ChunkWriter, so that a case can spoil
 * one chunk, length or checksum at a time. Many cases start from grey_start and grey_idat, a 2x2
 * grey image, and go through read_png_chunks. read_error turns the outcome into a string, which is
 * compared with the full message text. The last tests call read_image_header and
 * build_unfiltered_image directly, for details that need no file around them.
 */
#include "core/png_optimiser/internal/png/reader.h"

#include <gtest/gtest.h>

#include "core/png_optimiser/testing/log_capture.h"
#include "core/png_optimiser/testing/png_fixtures.h"

namespace velmora::png {
namespace {

using testing::be32;
using testing::Bytes;
using testing::ChunkWriter;
using testing::ihdr;
using testing::zlib_deflate;

// 2x2 8-bit grey image data, filter byte 0 on both lines.
Bytes grey_idat() {
  // Two lines of one filter byte and two samples make 6 bytes, exactly what the 2x2 header calls
  // for.
  return zlib_deflate({0, 10, 20, 0, 30, 40});
}

// The writer is returned unfinished, so a test can place its own chunks between IHDR and IEND.
ChunkWriter grey_start() {
  ChunkWriter w;
  w.add("IHDR", ihdr(2, 2, 8, 0));
  return w;
}

Bytes minimal_grey() {
  return grey_start().add("IDAT", grey_idat()).add("IEND", {}).bytes();
}

std::vector<std::string> kept_names(const ParsedPng& png) {
  std::vector<std::string> names;
  for (const auto& c : png.kept_chunks) names.push_back(chunk_name_text(c.name));
  return names;
}

Bytes fctl(uint32_t sequence, uint32_t w = 2, uint32_t h = 2) {
  return testing::fctl_payload(sequence, w, h);
}
Bytes fdat(uint32_t sequence, const Bytes& data) {
  return testing::sequenced(sequence, data);
}
Bytes actl() {
  return testing::actl_payload(2);
}

// With the default options nothing is stripped by name and checksums are compared. A successful
// read gives "no error", so one string comparison covers both outcomes.
std::string read_error(const Bytes& file, const PngOptions& options = {}) {
  auto r = read_png_chunks(file, options);
  return r ? std::string("no error") : r.error().display_text();
}

TEST(ReadPngChunks, MinimalFileHasOneMarkerAndItsPixels) {
  auto png = read_png_chunks(minimal_grey(), {});
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(kept_names(*png), std::vector<std::string>{"IDAT"});
  EXPECT_TRUE(png->kept_chunks[0].data.empty());
  EXPECT_TRUE(png->animation_frames.empty());
  EXPECT_EQ(png->image->samples, (Bytes{10, 20, 30, 40}));
  EXPECT_EQ(png->image->header.width, 2u);
  EXPECT_EQ(png->image->header.color_mode, ColorMode::grayscale());
}

TEST(ReadPngChunks, ErrorTexts) {
  const Bytes good = minimal_grey();
  // This leaves 6 of the 12 bytes of the IEND chunk. read_chunk_at checks the length before it
  // looks at the name, so the stump is an error and not the end of the file.
  Bytes truncated(good.begin(), good.end() - 6);
  Bytes not_png = good;
  not_png[1] = 'Q';
  Bytes bad_crc = grey_start().add("tEXt", {'a', 0, 'b'}).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  // 8 signature bytes, 25 bytes of IHDR chunk (13 + 12) and 8 for length and name put the payload
  // at index 41, so index 42 is the zero between a and b.
  bad_crc[8 + 25 + 8 + 1] ^= 1;  // a payload byte of tEXt
  // This case and several below reuse grey_idat under a header it does not fit. That has no effect
  // on them, as the header is refused before the image data is inflated.
  const Bytes rgb_depth_4 =
      ChunkWriter().add("IHDR", ihdr(2, 2, 4, 2)).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  const Bytes no_palette =
      ChunkWriter().add("IHDR", ihdr(2, 2, 8, 3)).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  const Bytes no_idat = grey_start().add("IEND", {}).bytes();
  const Bytes no_ihdr = ChunkWriter().add("IDAT", grey_idat()).add("IEND", {}).bytes();
  // The header asks for 6 inflated bytes. Seven overrun the limit given to decompress_idat, which
  // reports them as too long; the five of the next case inflate without error and fail the size
  // comparison afterwards.
  const Bytes too_long = grey_start().add("IDAT", zlib_deflate(Bytes(7, 0))).add("IEND", {}).bytes();
  const Bytes too_short = grey_start().add("IDAT", zlib_deflate(Bytes(5, 0))).add("IEND", {}).bytes();
  // Filter types end at 4, so the 5 that opens the first line is refused.
  const Bytes bad_filter = grey_start().add("IDAT", zlib_deflate({5, 1, 2, 0, 3, 4})).add("IEND", {}).bytes();
  // Sequence numbers start at 0, so an opening fcTL numbered 1 is already out of order.
  const Bytes apng_order =
      grey_start().add("acTL", actl()).add("fcTL", fctl(1)).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  // The palette has to be present, or its absence would be reported before the depth. Its 6 bytes
  // make the 2 colours in the expected message.
  const Bytes indexed_depth_16 = ChunkWriter()
                                     .add("IHDR", ihdr(1, 1, 16, 3))
                                     .add("PLTE", {1, 2, 3, 4, 5, 6})
                                     .add("IDAT", grey_idat())
                                     .add("IEND", {})
                                     .bytes();
  const Bytes color_type_5 =
      ChunkWriter().add("IHDR", ihdr(2, 2, 8, 5)).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  const Bytes depth_3 =
      ChunkWriter().add("IHDR", ihdr(2, 2, 3, 0)).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  const Bytes interlace_2 =
      ChunkWriter().add("IHDR", ihdr(2, 2, 8, 0, 2)).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  // One byte less than the 13 that read_image_header needs.
  const Bytes short_ihdr =
      ChunkWriter().add("IHDR", Bytes(12, 1)).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  const Bytes not_zlib = grey_start().add("IDAT", {1, 2, 3, 4, 5}).add("IEND", {}).bytes();

  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(good.begin(), good.begin() + 7), "Missing data in the file; the file is truncated"},
      {truncated, "Missing data in the file; the file is truncated"},
      {not_png, "Invalid header detected; Not a PNG file"},
      {bad_crc, "Checksum mismatch in the tEXt chunk; the file is damaged"},
      {rgb_depth_4, "Invalid bit depth 4 for color type RGB"},
      {indexed_depth_16, "Invalid bit depth 16 for color type Indexed (2 colors)"},
      {no_palette, "no palette in indexed image"},
      {no_idat, "Chunk IDAT missing or empty"},
      {no_ihdr, "Chunk IHDR missing or empty"},
      {too_long, "inflated data too long"},
      {too_short, "Missing data in the file; the file is truncated"},
      {bad_filter, "Invalid data found; unable to read PNG file"},
      {not_zlib, "Invalid data found; unable to read PNG file"},
      {apng_order, "APNG chunks are out of order"},
      {color_type_5, "Unexpected color type in header"},
      {depth_3, "Unexpected bit depth"},
      {interlace_2, "Unexpected interlacing in header"},
      {short_ihdr, "Missing data in the file; the file is truncated"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names the row in a failure message, since the loop compares them all on the same line.
    SCOPED_TRACE(i);
    EXPECT_EQ(read_error(cases[i].first), cases[i].second);
  }
}

TEST(ReadPngChunks, EmptyImagesAreRefused) {
  // One zero dimension must be enough. The palette is complete and the colour type and depth are
  // legal, so the size is the only thing left for read_image_header to refuse.
  for (auto [w, h] : {std::pair{0u, 2u}, std::pair{2u, 0u}}) {
    const Bytes file = ChunkWriter()
                           .add("IHDR", ihdr(w, h, 8, 3))
                           .add("PLTE", {1, 2, 3})
                           .add("IDAT", zlib_deflate({}))
                           .add("IEND", {})
                           .bytes();
    EXPECT_EQ(read_error(file), "Invalid data found; unable to read PNG file");
  }
}

TEST(ReadPngChunks, HugeHeaderWithTinyStreamFailsWithoutAllocatingIt) {
  // 65535 x 65535 RGBA16 would need 32 GiB; the stream holds a few bytes.
  const Bytes file = ChunkWriter()
                         .add("IHDR", ihdr(65535, 65535, 16, 6))
                         .add("IDAT", zlib_deflate(Bytes(100, 0)))
                         .add("IEND", {})
                         .bytes();
  // The inflate limit follows from the stream length, not from the header, so the case needs
  // little memory. The 100 bytes it yields then miss the expected size.
  EXPECT_EQ(read_error(file), "Missing data in the file; the file is truncated");
}

TEST(ReadPngChunks, LaterIhdrWinsAndTrailingBytesAreIgnored) {
  // The first header asks for 9x9 pixels of 8 bytes, which the 6 inflated bytes could not fill, so
  // a successful read already shows that the second one was used. The 5 bytes after IEND would not
  // pass as a chunk either.
  Bytes file = ChunkWriter()
                   .add("IHDR", ihdr(9, 9, 16, 6))
                   .add("IHDR", ihdr(2, 2, 8, 0))
                   .add("IDAT", grey_idat())
                   .add("IEND", {})
                   .raw({1, 2, 3, 4, 5})
                   .bytes();
  auto png = read_png_chunks(file, {});
  ASSERT_TRUE(png.has_value()) << png.error().display_text();
  EXPECT_EQ(png->image->header.width, 2u);
}

TEST(ReadPngChunks, KeptChunksStayInFileOrderAroundTheMarker) {
  // After the empty IDAT the gathered stream is still empty, so the filled one meets the same
  // condition and adds its marker too.
  const Bytes file = grey_start()
                         .add("tEXt", {'a', 0, '1'})
                         .add("IDAT", {})
                         .add("IDAT", grey_idat())
                         .add("tEXt", {'b', 0, '2'})
                         .add("IEND", {})
                         .bytes();
  auto png = read_png_chunks(file, {});
  ASSERT_TRUE(png.has_value());
  // A leading empty IDAT adds a marker of its own.
  EXPECT_EQ(kept_names(*png), (std::vector<std::string>{"tEXt", "IDAT", "IDAT", "tEXt"}));
  EXPECT_EQ(png->kept_chunks[3].data, (Bytes{'b', 0, '2'}));
}

TEST(ReadPngChunks, StripModesDecideWhichChunksStay) {
  ChunkWriter w = grey_start();
  // One-byte payloads are enough, because the reader stores these chunks without interpreting
  // them.
  for (const char* name : {"gAMA", "cHRM", "sRGB", "pHYs", "tEXt", "tIME"}) w.add(name, {1});
  const Bytes file = w.add("IDAT", grey_idat()).add("IEND", {}).bytes();
  auto names = [&](StripMode strip) {
    PngOptions o;
    o.strip = strip;
    auto png = read_png_chunks(file, o);
    return png ? kept_names(*png) : std::vector<std::string>{"error"};
  };
  EXPECT_EQ(names(StripMode::none()),
            (std::vector<std::string>{"gAMA", "cHRM", "sRGB", "pHYs", "tEXt", "tIME", "IDAT"}));
  EXPECT_EQ(names(StripMode::safe()), (std::vector<std::string>{"sRGB", "pHYs", "IDAT"}));
  // IDAT stays even here, since the strip rules are not consulted for it.
  EXPECT_EQ(names(StripMode::all()), (std::vector<std::string>{"IDAT"}));
  EXPECT_EQ(names(StripMode::strip({chunk_name("tEXt"), chunk_name("gAMA")})),
            (std::vector<std::string>{"cHRM", "sRGB", "pHYs", "tIME", "IDAT"}));
  EXPECT_EQ(names(StripMode::keep({chunk_name("tIME")})), (std::vector<std::string>{"tIME", "IDAT"}));
  // Case matters.
  EXPECT_EQ(names(StripMode::keep({chunk_name("time")})), (std::vector<std::string>{"IDAT"}));
}

// The numbers 0 to 3 run through fcTL and fdAT together. The second frame's data is split after 2
// bytes, so the test would notice a lost payload or a sequence number left in the joined data.
Bytes two_frame_apng() {
  return grey_start()
      .add("acTL", actl())
      .add("fcTL", fctl(0))
      .add("IDAT", grey_idat())
      .add("fcTL", fctl(1, 1, 1))
      .add("fdAT", fdat(2, {0x78, 0x9c}))
      .add("fdAT", fdat(3, {0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}))
      .add("IEND", {})
      .bytes();
}

TEST(ReadPngChunks, ApngFramesCollectTheirFdatPayloads) {
  auto png = read_png_chunks(two_frame_apng(), {});
  ASSERT_TRUE(png.has_value()) << png.error().display_text();
  // The fcTL numbered 0 stands before IDAT and stays a chunk; only the one numbered 1 becomes a
  // frame, hence the single entry below.
  EXPECT_EQ(kept_names(*png), (std::vector<std::string>{"acTL", "fcTL", "IDAT"}));
  ASSERT_EQ(png->animation_frames.size(), 1u);
  const AnimationFrame& f = png->animation_frames[0];
  EXPECT_EQ(f.width, 1u);
  EXPECT_EQ(f.height, 1u);
  EXPECT_EQ(f.delay_num, 1);
  EXPECT_EQ(f.delay_den, 10);
  EXPECT_EQ(f.data, (Bytes{0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}));
}

TEST(ReadPngChunks, StripAllDropsAnimationWithOneWarning) {
  // Created before the read, so that the warning falls within its lifetime.
  testing::LogCapture log;
  PngOptions o;
  o.strip = StripMode::all();
  auto png = read_png_chunks(two_frame_apng(), o);
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->animation_frames.empty());
  EXPECT_EQ(kept_names(*png), std::vector<std::string>{"IDAT"});
  // The two fcTL and two fdAT chunks are dropped as well, but only acTL triggers the message.
  EXPECT_EQ(log.count("Stripping animation data from APNG - image will become standard PNG"), 1);
  EXPECT_TRUE(log.has("zinnow::png", "Stripping animation data from APNG - image will become standard PNG"));
}

TEST(ReadPngChunks, ApngSequenceAndFrameErrors) {
  // The number 1 is the expected one here. The error comes from the missing frame: the only fcTL
  // stands before IDAT and so opened none.
  const Bytes fdat_without_frame = grey_start()
                                       .add("acTL", actl())
                                       .add("fcTL", fctl(0))
                                       .add("IDAT", grey_idat())
                                       .add("fdAT", fdat(1, {0}))
                                       .add("IEND", {})
                                       .bytes();
  // Four bytes hold the sequence number and pass that check, but an fcTL after IDAT needs 26.
  const Bytes short_fctl = grey_start().add("IDAT", grey_idat()).add("fcTL", be32(0)).add("IEND", {}).bytes();
  // Too short even for the sequence number, which must be found out before it is read.
  const Bytes three_byte_fdat =
      grey_start().add("IDAT", grey_idat()).add("fdAT", {0, 0, 0}).add("IEND", {}).bytes();
  EXPECT_EQ(read_error(fdat_without_frame), "APNG chunks are out of order");
  EXPECT_EQ(read_error(short_fctl), "Missing data in the file; the file is truncated");
  EXPECT_EQ(read_error(three_byte_fdat), "Missing data in the file; the file is truncated");
}

TEST(ReadPngChunks, CrcChecksCanBeSwitchedOffAndIendIsNeverChecked) {
  const Bytes bad_text =
      grey_start().add_bad_crc("tEXt", {'k', 0}).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  EXPECT_EQ(read_error(bad_text), "Checksum mismatch in the tEXt chunk; the file is damaged");
  PngOptions lenient;
  lenient.accept_bad_crc = true;
  EXPECT_EQ(read_error(bad_text, lenient), "no error");
  // The walk ends at IEND before a checksum is compared, so this passes with strict options too.
  const Bytes bad_iend = grey_start().add("IDAT", grey_idat()).add_bad_crc("IEND", {}).bytes();
  EXPECT_EQ(read_error(bad_iend), "no error");
}

TEST(ReadPngChunks, CrcTextNamesOnlyAChunkNameOfLetters) {
  // Each name breaks the letters-only rule differently: bytes that are not UTF-8, an escape
  // character with a bracket, and a digit. None of them may show up in the message.
  for (const std::string& name : {std::string("a\xff\xfeZ"), std::string("a\x1b[Z"), std::string("ab1Z")}) {
    const Bytes file = grey_start().add_bad_crc(name, {1}).add("IDAT", grey_idat()).add("IEND", {}).bytes();
    EXPECT_EQ(read_error(file), "Checksum mismatch in a chunk; the file is damaged") << name;
  }
}

// The smallest nesting used here: 24 = 8 bytes of outer head + 16 of child, and 16 = 8 of child
// head + c2pa + 4 zero bytes. Both lengths fill their container exactly, so the upper limits in
// is_c2pa_manifest are met at equality.
Bytes c2pa_payload() {
  Bytes p = be32(24);
  p.insert(p.end(), {'j', 'u', 'm', 'b'});
  Bytes l2 = be32(16);
  p.insert(p.end(), l2.begin(), l2.end());
  p.insert(p.end(), {'j', 'u', 'm', 'd', 'c', '2', 'p', 'a', 0, 0, 0, 0});
  return p;
}

TEST(ReadPngChunks, C2paManifestGuard) {
  const Bytes file =
      grey_start().add("caBX", c2pa_payload()).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  auto read = [&](StripMode strip) {
    PngOptions o;
    o.strip = strip;
    return read_png_chunks(file, o);
  };
  auto none = read(StripMode::none());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(kept_names(*none), std::vector<std::string>{"IDAT"});
  // Asking for caBX by name gets it past strip_keeps and so into the refusal, unlike None, which
  // leaves the manifest out.
  auto keep = read(StripMode::keep({chunk_name("caBX")}));
  ASSERT_FALSE(keep.has_value());
  EXPECT_EQ(keep.error().display_text(),
            "The image contains C2PA manifest that would be invalidated by any file changes");
  // Safe does not list caBX, so the chunk is gone before the manifest check. Stripping only tEXt
  // lets it through to that check, and the read fails.
  EXPECT_TRUE(read(StripMode::safe()).has_value());
  EXPECT_FALSE(read(StripMode::strip({chunk_name("tEXt")})).has_value());

  // Any failed test keeps the chunk as an ordinary one.
  Bytes other = c2pa_payload();
  // Index 18 is the p of c2pa. Lengths and box types stay valid, so only the last comparison can
  // fail.
  other[18] = 'X';
  const Bytes plain = grey_start().add("caBX", other).add("IDAT", grey_idat()).add("IEND", {}).bytes();
  auto kept = read_png_chunks(plain, {});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept_names(*kept), (std::vector<std::string>{"caBX", "IDAT"}));
}

TEST(ReadImageHeader, PaletteTakesWholeTriplesAndAlphaUpToItsLength) {
  // 7 palette bytes make 2 entries with one byte left over, and of the 5 alphas only the first 2
  // have an entry to go to.
  auto h = read_image_header(ihdr(1, 1, 8, 3), Bytes{1, 2, 3, 4, 5, 6, 7}, Bytes{10, 20, 30, 40, 50});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->color_mode.palette, (std::vector<Rgba>{{1, 2, 3, 10}, {4, 5, 6, 20}}));
}

TEST(ReadImageHeader, TransparencyOfGreyAndRgbAndDiscardedChunks) {
  // The value is big-endian and takes the first 2 bytes; the trailing 9 is ignored.
  auto grey = read_image_header(ihdr(1, 1, 16, 0), std::nullopt, Bytes{0x12, 0x34, 9});
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(grey->color_mode.transparent_shade, 0x1234);
  // An RGB image may come with a PLTE, but the mode must not carry it: only the payload of its own
  // kind is set.
  auto rgb = read_image_header(ihdr(1, 1, 8, 2), Bytes{1, 2, 3}, Bytes{0, 1, 0, 2, 0, 3});
  ASSERT_TRUE(rgb.has_value());
  EXPECT_EQ(rgb->color_mode.transparent_color, (std::array<uint16_t, 3>{1, 2, 3}));
  EXPECT_TRUE(rgb->color_mode.palette.empty());
  // 4 bytes are less than the 6 that three samples need, so the colour stays unset and the header
  // is still accepted.
  auto short_trns = read_image_header(ihdr(1, 1, 8, 2), std::nullopt, Bytes{0, 1, 0, 2});
  EXPECT_FALSE(short_trns->color_mode.transparent_color.has_value());
  // RGBA has its own alpha channel, so a tRNS chunk leaves no trace in the mode.
  auto rgba = read_image_header(ihdr(1, 1, 8, 6), std::nullopt, Bytes{0, 1});
  EXPECT_EQ(rgba->color_mode, ColorMode::rgba());
}

TEST(BuildUnfilteredImage, UndoesEveryFilterType) {
  // 3x1 RGB-less grey line pairs, one filter type per line, against values computed by hand.
  // Line 0 (None): 10 20 30; line 1 (Sub): 1 1 1 -> 1 2 3; line 2 (Up): 1 1 1 -> 2 3 4;
  // line 3 (Average): 4 4 4 -> 4+1=5, 4+(5+3)/2=8, 4+(8+4)/2=10; line 4 (Paeth): 1 1 1 ->
  // a=0,b=5,c=0 -> 6; a=6,b=8,c=5 p=9 -> b=8 -> 9; a=9,b=10,c=8 p=11 -> b -> 11.
  const Bytes stream = zlib_deflate({0, 10, 20, 30, 1, 1, 1, 1, 2, 1, 1, 1, 3, 4, 4, 4, 4, 1, 1, 1});
  // Five lines of 1 + 3 bytes match the 20 in the stream. At 8-bit grey the filter unit is 1, so
  // the left neighbour is the previous byte.
  auto h = read_image_header(ihdr(3, 5, 8, 0), std::nullopt, std::nullopt);
  auto image = build_unfiltered_image(*h, stream);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->samples, (Bytes{10, 20, 30, 1, 2, 3, 2, 3, 4, 5, 8, 10, 6, 9, 11}));
}

}  // namespace
}  // namespace velmora::png
