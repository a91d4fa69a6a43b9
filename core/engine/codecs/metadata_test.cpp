/*
 * Checks that EXIF orientation can be read and reset in place, and that metadata handed to the
 * encoder comes back byte for byte. The EXIF tests work on small hand-built blocks in either byte
 * order. The container tests encode a pattern image, then read it back through format detection
 * and a decoder; XMP and IPTC are spliced into finished files or written by the WebP and TIFF
 * libraries. Limits are probed on both sides of the largest size that fits.
 */
#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/mux.h>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/exif.h"
#include "core/engine/test_images.h"
#include "testing/libtiff_file.h"
#include "testing/temp_folder.h"

namespace velmora::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A TIFF-structured EXIF block with IFD0 holding Make (ASCII) and Orientation (SHORT).
Bytes exif_block(bool big_endian, std::uint16_t orientation) {
  // Everything after the two-letter byte order mark goes through these two writers, so a block is
  // consistent in one byte order. For big-endian, 274 is written as 01 12, for little-endian as 12
  // 01.
  auto u16 = [&](Bytes& b, std::uint16_t v) {
    if (big_endian)
      b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    else
      b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  };
  auto u32 = [&](Bytes& b, std::uint32_t v) {
    if (big_endian) {
      u16(b, static_cast<std::uint16_t>(v >> 16));
      u16(b, static_cast<std::uint16_t>(v));
    } else {
      u16(b, static_cast<std::uint16_t>(v));
      u16(b, static_cast<std::uint16_t>(v >> 16));
    }
  };
  Bytes b = big_endian ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
  u16(b, 42);
  u32(b, 8);
  // The directory starts at offset 8 with its entry count, followed by 12 bytes an entry: tag,
  // type, count, value. Make therefore begins at byte 10 and Orientation at byte 22, which other
  // tests rely on when they patch or cut the block.
  u16(b, 2);
  u16(b, 271);
  u16(b, 2);
  u32(b, 4);
  b.insert(b.end(), {'A', 'c', 'm', 0});  // Make "Acm"
  u16(b, 274);
  u16(b, 3);
  u32(b, 1);
  // A SHORT fills only the first two bytes of the four-byte value field in either byte order, so
  // the padding follows it. The last four zero bytes say that no further directory follows, which
  // makes the block 38 bytes long.
  u16(b, orientation);
  u16(b, 0);
  u32(b, 0);
  return b;
}

TEST(ExifTest, OrientationIsReadAndResetInTheBlocksOwnByteOrder) {
  for (bool big_endian : {false, true}) {
    Bytes block = exif_block(big_endian, 6);
    EXPECT_EQ(exif_orientation(block), 6);
    const Bytes before = block;
    ASSERT_TRUE(reset_exif_orientation(block));
    EXPECT_EQ(exif_orientation(block), 1);
    // Going from 6 to 1 alters one byte because both high bytes are zero. A value written in the
    // wrong byte order would alter both bytes of the field.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < block.size(); ++i) changed += block[i] != before[i];
    EXPECT_EQ(changed, 1u) << "only the low byte of the value changes";
  }
  // The reader must also accept a block that still carries the six-byte JPEG prefix, where each
  // offset counts from the byte order mark and not from the start of the buffer.
  Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes plain = exif_block(false, 8);
  prefixed.insert(prefixed.end(), plain.begin(), plain.end());
  EXPECT_EQ(exif_orientation(prefixed), 8);
}

TEST(ExifTest, BlocksWithoutAValidEntryStayUnchanged) {
  Bytes no_entry = exif_block(false, 3);
  no_entry[22] = 0x13;  // the orientation tag becomes 275
  Bytes out_of_range = exif_block(true, 9);
  Bytes truncated = exif_block(false, 3);
  // 24 bytes end right after the orientation tag itself, so the entry is announced but its type,
  // count and value are gone.
  truncated.resize(24);
  Bytes garbage = {'X', 'X', 0, 42, 0, 0, 0, 8};
  for (Bytes* block : {&no_entry, &truncated, &garbage}) {
    const Bytes before = *block;
    EXPECT_FALSE(exif_orientation(*block));
    EXPECT_FALSE(reset_exif_orientation(*block));
    EXPECT_EQ(*block, before);
  }
  // EXIF orientations run from 1 to 8, so 9 must read as no value. This block stays out of the
  // loop above because only its reading is checked.
  EXPECT_FALSE(exif_orientation(out_of_range));
}

ImageMetadata metadata_of(const Bytes& file) {
  ImageInput input = image_input_from_span(file);
  // The format is detected on the input before the decoder takes it over by move.
  EXPECT_TRUE(detect_format(input).has_value());
  auto decoder = Decoder::create(std::move(input), default_decode_limits());
  EXPECT_TRUE(decoder.has_value()) << decoder.error();
  auto meta = decoder->metadata();
  EXPECT_TRUE(meta.has_value()) << meta.error();
  return *meta;
}

TEST(MetadataTest, IccAndExifSurviveEveryContainerThatCarriesThem) {
  const DecodedImage image = testing::pattern_image(20, 10, PixelLayout::L8);
  // The length and the repeating pattern are arbitrary; the helper then adjusts the bytes so that
  // they can pass for a profile of the image's colour space.
  Bytes icc(600);
  for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<std::uint8_t>(i * 13);
  icc = testing::with_icc_colour_space(icc);
  const Bytes exif = exif_block(true, 6);
  for (OutputCodec codec : {OutputCodec::Png, OutputCodec::Jpeg, OutputCodec::WebP}) {
    auto bytes = encode_with_metadata(codec, icc, exif, image, 80);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const ImageMetadata meta = metadata_of(*bytes);
    EXPECT_EQ(meta.icc_profile, icc) << static_cast<int>(codec);
    EXPECT_EQ(meta.exif, exif) << static_cast<int>(codec);
    auto decoded = decode_bytes(*bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->layout, PixelLayout::Rgb8);  // grey without alpha, written as RGB
    ImageInput input = image_input_from_span(*bytes);
    ASSERT_TRUE(detect_format(input).has_value());
    auto decoder = Decoder::create(std::move(input), default_decode_limits());
    // The encoder keeps the orientation as given: it is neither applied to the pixels nor reset to
    // 1.
    EXPECT_EQ(decoder->orientation().value(), 6);
  }
  // TIFF runs outside the loop without EXIF, because the encoder refuses that combination.
  auto tiff = encode_with_metadata(OutputCodec::Tiff, icc, std::nullopt, image, 80);
  ASSERT_TRUE(tiff.has_value()) << tiff.error();
  EXPECT_EQ(metadata_of(*tiff).icc_profile, icc);
  EXPECT_EQ(decode_bytes(*tiff)->layout, PixelLayout::Rgb8);
}

TEST(MetadataTest, RefusalsHaveTheirOwnTexts) {
  const DecodedImage image = testing::pattern_image(8, 8, PixelLayout::Rgb8);
  auto tiff = encode_with_metadata(OutputCodec::Tiff, std::nullopt, exif_block(false, 1), image, 80);
  ASSERT_FALSE(tiff.has_value());
  EXPECT_EQ(
      tiff.error(),
      "This output codec cannot preserve EXIF: The decoder does not support the format feature EXIF metadata "
      "is not supported for this format");
  auto unknown = encode_with_metadata(static_cast<OutputCodec>(2), std::nullopt, std::nullopt, image, 80);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unsupported codec");
  Bytes huge_exif = exif_block(false, 1);
  huge_exif.resize(65528);  // with "Exif\0\0" one byte more than an APP1 segment holds
  auto jpeg = encode_with_metadata(OutputCodec::Jpeg, std::nullopt, huge_exif, image, 80);
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error(), "Jpeg encoder: the EXIF block is too large for one APP1 segment");
  // The 16-bit segment length counts its own two bytes: 2 + 6 + 65527 = 65535, the largest value
  // it can hold.
  huge_exif.resize(65527);
  EXPECT_TRUE(encode_with_metadata(OutputCodec::Jpeg, std::nullopt, huge_exif, image, 80).has_value());
}

TEST(MetadataTest, LargeIccProfilesSpanSeveralJpegSegments) {
  // One APP2 segment has room for fewer than 65536 bytes, so this profile needs at least three.
  // The exact comparison below fails if the reader loses a piece or joins them in the wrong order.
  Bytes icc(150000);
  for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<std::uint8_t>(i % 251);
  icc = testing::with_icc_colour_space(icc);
  auto bytes = encode_with_metadata(OutputCodec::Jpeg, icc, std::nullopt,
                                    testing::pattern_image(8, 8, PixelLayout::Rgb8), 80);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(metadata_of(*bytes).icc_profile, icc);
}

// Takes the file by value, so the caller's copy stays as it was and can serve for several
// insertions.
Bytes insert_after(Bytes file, std::size_t at, const Bytes& segment) {
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), segment.begin(), segment.end());
  return file;
}

TEST(MetadataTest, XmpAndIptcAreFoundInEachContainer) {
  const DecodedImage image = testing::pattern_image(8, 8, PixelLayout::Rgb8);
  const std::string xmp = "<x:xmpmeta>v</x:xmpmeta>";
  // JPEG: APP1 XMP and APP13 IPTC right after SOI.
  const Bytes jpeg = *encode_image(image, OutputCodec::Jpeg, 80);
  Bytes app1 = {0xFF, 0xE1, 0, 0};
  // The explicit length keeps the terminating NUL, which belongs to the identifier that marks the
  // segment as XMP.
  const std::string ns("http://ns.adobe.com/xap/1.0/\0", 29);
  app1.insert(app1.end(), ns.begin(), ns.end());
  app1.insert(app1.end(), xmp.begin(), xmp.end());
  // The length counts itself but not the two marker bytes: 4 + 29 + 24 bytes in all give 55.
  app1[2] = static_cast<std::uint8_t>((app1.size() - 2) >> 8);
  app1[3] = static_cast<std::uint8_t>(app1.size() - 2);
  const ImageMetadata jpeg_meta = metadata_of(insert_after(jpeg, 2, app1));
  EXPECT_EQ(jpeg_meta.xmp, Bytes(xmp.begin(), xmp.end()));
  // One resource with id 0x0404, an empty name padded to two bytes, a four-byte size of 3, the
  // data and a padding byte. The literal is split after \x03 because a hex escape would swallow
  // the letters a, b and c.
  const std::string ps(
      "Photoshop 3.0\0"
      "8BIM\x04\x04\0\0\0\0\0\x03"
      "abc\0",
      30);
  Bytes app13 = {0xFF, 0xED, 0, static_cast<std::uint8_t>(ps.size() + 2)};
  app13.insert(app13.end(), ps.begin(), ps.end());
  EXPECT_EQ(metadata_of(insert_after(jpeg, 2, app13)).iptc, (Bytes{'a', 'b', 'c'}));

  // PNG: an iTXt chunk with the XMP keyword after IHDR.
  const Bytes png = *encode_image(image, OutputCodec::Png, 80);
  // After the 17-character keyword come its NUL, the compression flag and method, and the NULs of
  // an empty language tag and translated keyword: 22 bytes before the text.
  std::string itxt("XML:com.adobe.xmp\0\0\0\0\0", 22);
  itxt += xmp;
  // Offset 33 is the 8-byte signature plus the 25 bytes of IHDR: length, type, 13 data bytes and
  // CRC.
  const ImageMetadata png_meta =
      metadata_of(insert_after(png, 33, testing::png_chunk("iTXt", Bytes(itxt.begin(), itxt.end()))));
  EXPECT_EQ(png_meta.xmp, Bytes(xmp.begin(), xmp.end()));

  // WebP: an "XMP " chunk through the muxer.
  const Bytes webp = *encode_image(image, OutputCodec::WebP, 80);
  WebPData in{webp.data(), webp.size()}, chunk{reinterpret_cast<const std::uint8_t*>(xmp.data()), xmp.size()},
      out;
  WebPMux* mux = WebPMuxCreate(&in, 1);
  ASSERT_EQ(WebPMuxSetChunk(mux, "XMP ", &chunk, 1), WEBP_MUX_OK);
  ASSERT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  // The assembled file is memory that the WebP library allocated, so it is copied before
  // WebPDataClear frees it.
  const Bytes webp_xmp(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  EXPECT_EQ(metadata_of(webp_xmp).xmp, Bytes(xmp.begin(), xmp.end()));

  // TIFF: the XMP tag.
  const Bytes tiff = velmora::testing::libtiff_file(
      {.width = 1, .height = 1, .samples_per_pixel = 1, .photometric = PHOTOMETRIC_MINISBLACK, .xmp = xmp},
      Bytes{7});
  velmora::testing::TempFolder dir;
  const std::string path = dir.write("x.tiff", tiff);
  auto input = open_image_file(path);
  ASSERT_TRUE(input.has_value());
  auto decoder = Decoder::create(std::move(*input), default_decode_limits());
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ(decoder->metadata()->xmp, Bytes(xmp.begin(), xmp.end()));
  EXPECT_FALSE(decoder->metadata()->exif);
}

}  // namespace
}  // namespace velmora::engine
