/*
 * Builds small image files in memory for tests, and offers a few helpers to look at the files an
 * export leaves behind. The intact files come from the engine's own encoders or libwebp, fed with
 * a pattern or with seeded noise; the damaged or unusual ones are cut, patched or assembled byte
 * by byte. The builders share no state and touch no disk, so a test writes the bytes wherever it
 * needs them and pairs them with export_pipeline.
 */
#include "core/engine/export_fixtures.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/engine/codecs/encode.h"
#include "core/engine/test_images.h"

namespace velmora::engine::testing {

// Fields not set here keep the defaults of Pipeline, so a test changes only what it is about.
Pipeline export_pipeline(const std::string& output, const std::string& format) {
  Pipeline p;
  p.format = format;
  p.quality = 80;
  p.maxWidth = 4096;
  p.maxHeight = 4096;
  p.workers = 1;
  p.output = output;
  return p;
}

Bytes jpeg_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                 const std::optional<Bytes>& exif, const std::optional<Bytes>& icc) {
  return *encode_with_metadata(OutputCodec::Jpeg, icc, exif, pattern_image(width, height, PixelLayout::Rgb8),
                               quality);
}

Bytes png_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  return *encode_image(pattern_image(width, height, layout), OutputCodec::Png, 0);
}

// Noise hardly compresses, so the PNG stays close to the size of its raw pixels. The same seed and
// size give the same pixels on every run.
Bytes noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // Unsigned arithmetic wraps at 2^32, which serves as the generator's modulus. The top byte is
    // used below because the low bits of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    image.pixels.data()[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return *encode_image(image, OutputCodec::Png, 0);
}

Bytes webp_bytes(std::uint32_t width, std::uint32_t height) {
  return *encode_image(pattern_image(width, height, PixelLayout::Rgb8), OutputCodec::WebP, 0);
}

Bytes tiff_bytes(std::uint32_t width, std::uint32_t height) {
  return *encode_image(pattern_image(width, height, PixelLayout::Rgb8), OutputCodec::Tiff, 0);
}

Bytes animated_webp_bytes(std::uint32_t width, std::uint32_t height) {
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> encoder(WebPAnimEncoderNew(w, h, &options),
                                                                       WebPAnimEncoderDelete);
  WebPConfig config;
  WebPConfigInit(&config);
  int timestamp = 0;
  for (std::uint32_t frame = 0; frame < 2; ++frame) {
    DecodedImage image = pattern_image(width, height, PixelLayout::Rgba8);
    // Inverts the red byte of the second frame and leaves the first as it is: 200 becomes 200 ^
    // 255 = 55. The frames have to differ, since the animation encoder may merge equal ones.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) image.pixels.data()[i] ^= frame * 0xff;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = w;
    picture.height = h;
    // Has to be set before the import, which fills either the ARGB or the YUV planes according to
    // this flag.
    picture.use_argb = 1;
    WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.row_bytes()));
    WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // The null picture ends the animation, and its timestamp gives the last frame its duration:
  // frames start at 0 and 100, the end is at 200, so both last 100 ms.
  WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder.get(), &data);
  // Copied before WebPDataClear frees the assembled file.
  Bytes bytes(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  return bytes;
}

// Cuts the file where its first directory starts, so the header still points to a directory that
// is no longer there.
Bytes tiff_without_directory(std::uint32_t width, std::uint32_t height) {
  Bytes tiff = tiff_bytes(width, height);
  // The first directory's offset, in the byte order the header names.
  const bool little = tiff[0] == 'I';
  std::uint32_t offset = 0;
  // Byte 4 is the lowest in a little-endian file and byte 7 in a big-endian one; 08 00 00 00 and
  // 00 00 00 08 both give 8.
  for (int i = 0; i < 4; ++i) offset |= std::uint32_t{tiff[4 + (little ? i : 3 - i)]} << (8 * i);
  // The minimum keeps resize from growing the file when the offset lies past its end.
  tiff.resize(std::min<std::size_t>(offset, tiff.size()));
  return tiff;
}

// Announces any size in a few bytes: the IDAT chunk holds only the two-byte zlib header, with no
// pixel data, and no IEND follows.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr = be32_bytes(width);
  const Bytes h = be32_bytes(height);
  ihdr.insert(ihdr.end(), h.begin(), h.end());
  // Bit depth 8 and colour type 6 (RGBA), then the default compression and filter methods and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", {0x78, 0x9c})})
    file.insert(file.end(), chunk.begin(), chunk.end());
  return file;
}

// Changes the size that the first baseline or progressive frame header declares and leaves the
// coded data alone. Height comes before width there, high byte first: 300 is stored as 1, 44.
// Without such a header the bytes come back unchanged.
Bytes with_jpeg_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

// Writes a little-endian TIFF block with a single directory. Entries keep the order of the fields,
// so ascending tags, as TIFF wants them, are up to the caller.
Bytes exif_block(const std::vector<ExifField>& fields) {
  auto put16 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
  };
  const std::size_t ifd = 8;
  // Header, entry count, 12 bytes per entry and the offset of the next directory: two fields give
  // 8 + 2 + 24 + 4 = 38. The buffer starts zeroed, so that last offset reads as "no further
  // directory".
  const std::size_t data_start = ifd + 2 + fields.size() * 12 + 4;
  Bytes b(data_start, 0);
  b[0] = 'I';
  b[1] = 'I';
  put16(b, 2, 42);
  put32(b, 4, ifd);
  put16(b, ifd, static_cast<std::uint32_t>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t e = ifd + 2 + i * 12;
    put16(b, e, fields[i].tag);
    if (fields[i].text) {
      std::string text = *fields[i].text;
      text.push_back('\0');
      put16(b, e + 2, 2);
      put32(b, e + 4, static_cast<std::uint32_t>(text.size()));
      // Up to four bytes, the NUL included, sit in the entry itself: "abc" fits, while "abcd"
      // needs five and goes behind the directory, with its offset in the entry.
      if (text.size() <= 4) {
        std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(e + 8));
      } else {
        put32(b, e + 8, static_cast<std::uint32_t>(b.size()));
        b.insert(b.end(), text.begin(), text.end());
        // Keeps the next text at an even offset, as TIFF requires.
        if (b.size() % 2) b.push_back(0);
      }
    } else {
      put16(b, e + 2, 3);
      put32(b, e + 4, 1);
      put16(b, e + 8, fields[i].value);
    }
  }
  return b;
}

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  // Directory iteration has no fixed order; sorting lets a test compare the result with a
  // written-out list.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that can't be opened gives empty bytes and no error.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks only at names directly in the folder, not in its subfolders.
bool has_temporary_file(const std::string& folder) {
  for (const std::string& name : folder_entries(folder)) {
    if (name.ends_with(".tmp")) return true;
  }
  return false;
}

}  // namespace velmora::engine::testing
