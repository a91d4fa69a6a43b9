/*
 * Generates PNG files in memory from seeded patterns, so each run yields the same inputs.
 * make_corpus first crosses formats, pattern kinds and interlacing through encode_with_libpng,
 * then adds files rich in extra chunks. Files with split image data or animation are assembled by
 * hand with ChunkWriter, which gives control over chunk boundaries. One running seed feeds the
 * patterns of make_corpus, so adding a file early changes the contents of those after it.
 */
#include "core/png_optimiser/testing/corpus.h"

namespace velmora::png::testing {
namespace {

struct Format {
  int color_type;
  int depth;
};

// The pairs of colour type and bit depth that PNG permits.
constexpr Format kFormats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                               {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

// A transparency payload that some pixels of `image` match.
std::optional<Bytes> trns_for(const RawImage& image) {
  switch (image.color_type) {
    case 0: {
      // A grey tRNS value takes two bytes at any depth. Below 16 bits the first pixel sits in the
      // top bits of the first byte: at depth 2, a byte of 0xB4 shifted right by 6 gives 2.
      const uint8_t hi = image.depth == 16 ? image.rows[0][0] : 0;
      const uint8_t lo =
          image.depth == 16 ? image.rows[0][1] : static_cast<uint8_t>(image.rows[0][0] >> (8 - image.depth));
      return Bytes{hi, lo};
    }
    case 2: {
      const auto& r = image.rows[0];
      if (image.depth == 16) return Bytes(r.begin(), r.begin() + 6);
      // Each 8-bit sample is widened to two bytes with a zero high byte, as tRNS stores 16-bit
      // values.
      return Bytes{0, r[0], 0, r[1], 0, r[2]};
    }
    case 3: return Bytes{0, 128, 255, 40};
    // Colour types 4 and 6 have their own alpha channel, and PNG forbids tRNS for them.
    default: return std::nullopt;
  }
}

}  // namespace

// fcTL and fdAT chunks share one sequence counter that must rise without gaps in file order. With
// three frames and the default image as a frame, the fcTL chunks get 0, 1, 4 and 6 and the fdAT
// chunks 2, 3, 5 and 7.
Bytes make_apng(int frames, int level, bool default_image_is_frame) {
  const RawImage base = make_pattern(12, 9, 6, 8, 2, 5);
  ChunkWriter w;
  w.add("IHDR", ihdr(base.width, base.height, 8, 6));
  w.add("acTL", actl_payload(static_cast<uint32_t>(frames + (default_image_is_frame ? 1 : 0))));
  uint32_t sequence = 0;
  // An fcTL ahead of IDAT is what makes the default image part of the animation, and acTL above
  // counts it as one more frame.
  if (default_image_is_frame) w.add("fcTL", fctl_payload(sequence++, base.width, base.height, 12));
  const Bytes idat = zlib_deflate(unfiltered_stream(base.rows), level);
  // Image data split over two chunks.
  w.add("IDAT", Bytes(idat.begin(), idat.begin() + idat.size() / 2));
  w.add("IDAT", Bytes(idat.begin() + idat.size() / 2, idat.end()));
  for (int f = 0; f < frames; ++f) {
    // Frames grow by one pixel in width and sit at offset zero, so up to seven of them fit the
    // 12-pixel canvas.
    const RawImage frame = make_pattern(6 + f, 5, 6, 8, f % 2 ? 1 : 2, 40 + f);
    w.add("fcTL", fctl_payload(sequence++, frame.width, frame.height, 12));
    const Bytes data = zlib_deflate(unfiltered_stream(frame.rows), level);
    // The first frame's data in two fdAT chunks.
    if (f == 0) {
      // The cut after three bytes falls just past the two-byte zlib header, so a reader has to
      // join both pieces before inflating.
      w.add("fdAT", sequenced(sequence++, Bytes(data.begin(), data.begin() + 3)));
      w.add("fdAT", sequenced(sequence++, Bytes(data.begin() + 3, data.end())));
    } else {
      w.add("fdAT", sequenced(sequence++, data));
    }
  }
  w.add("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
  w.add("IEND", {});
  return w.bytes();
}

std::vector<CorpusFile> make_corpus() {
  std::vector<CorpusFile> corpus;
  uint32_t seed = 1;
  for (const Format& f : kFormats) {
    for (int kind = 0; kind < 4; ++kind) {
      for (bool interlaced : {false, true}) {
        // Widths run from 5 to 33 and heights from 3 to 25; seed 1 gives 12 by 8. Many widths
        // leave a partly filled last byte at low depths.
        const uint32_t w = 5 + (seed * 7) % 29, h = 3 + (seed * 5) % 23;
        RawImage image = make_pattern(w, h, f.color_type, f.depth, kind, seed++);
        // Only the pattern with few distinct values gets transparency.
        if (kind == 2) image.trns = trns_for(image);
        const Bytes bytes = encode_with_libpng(image, interlaced, {}, kind == 1 ? 9 : 3);
        corpus.push_back({"type" + std::to_string(f.color_type) + "-" + std::to_string(f.depth) + "bit-kind" +
                              std::to_string(kind) + (interlaced ? "-i" : ""),
                          bytes});
      }
    }
  }

  // Chunk-rich files: text, colour-space, physical and private chunks on both sides of the data.
  const Bytes srgb_profile_id = {0x29, 0xf8, 0x3d, 0xde, 0xaf, 0xf2, 0x55, 0xae,
                                 0x78, 0x42, 0xfa, 0xe4, 0xca, 0x83, 0x39, 0x0d};
  Bytes profile(400, 0x11);
  // With this ID in place is_standard_srgb_profile accepts the profile, although the remaining
  // bytes are mere filler.
  std::copy(srgb_profile_id.begin(), srgb_profile_id.end(), profile.begin() + 84);
  // An iCCP payload is the profile name, a zero terminator and compression method 0, followed by
  // the zlib stream.
  Bytes iccp = {'s', 'R', 'G', 'B', 0, 0};
  const Bytes z = zlib_deflate(profile, 0);
  iccp.insert(iccp.end(), z.begin(), z.end());
  const std::vector<ExtraChunk> rich = {
      {"gAMA", be32(45455)},
      {"cHRM", Bytes(32, 1)},
      {"iCCP", iccp},
      {"pHYs", {0, 0, 11, 19, 0, 0, 11, 19, 1}},
      {"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'}},
      {"prVt", {1, 2, 3}},
      {"tIME", {7, 230, 1, 2, 3, 4, 5}},
      {"zTXt", {'k', 0, 0, 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
      {"tEXt", {'A', 'f', 't', 'e', 'r', 0, 'y'}, true},
  };
  for (const Format& f : {Format{2, 8}, Format{3, 8}, Format{6, 16}, Format{0, 8}}) {
    RawImage image = make_pattern(64, 40, f.color_type, f.depth, 2, seed++);
    std::vector<ExtraChunk> extra = rich;
    if (f.color_type == 3) {
      extra.push_back({"bKGD", {0}});
      // hIST needs one two-byte entry for each palette colour: five colours are 15 palette bytes
      // and give 10 bytes here.
      extra.push_back({"hIST", Bytes(2 * image.palette_rgb.size() / 3, 1)});
    } else if (f.color_type == 0) {
      extra.push_back({"sRGB", {0}});
      extra.push_back({"bKGD", {0, 9}});
      extra.push_back({"sBIT", {8}});
    }
    corpus.push_back(
        {"rich-type" + std::to_string(f.color_type), encode_with_libpng(image, false, extra, 1)});
  }

  // Image data split into many small IDAT chunks, stored uncompressed.
  const RawImage big = make_pattern(90, 70, 2, 8, 1, seed++);
  const Bytes stream = zlib_deflate(unfiltered_stream(big.rows), 0);
  ChunkWriter split;
  split.add("IHDR", ihdr(big.width, big.height, 8, 2));
  // The 70 rows of 271 bytes make 18970 bytes before the stored-block overhead, and the last chunk
  // takes whatever remains.
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    split.add("IDAT", Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 1000)));
  }
  corpus.push_back({"split-idat", split.add("IEND", {}).bytes()});

  corpus.push_back({"apng-stored", make_apng(3, 0, true)});
  corpus.push_back({"apng-compressed", make_apng(2, 9, false)});
  return corpus;
}

}  // namespace velmora::png::testing
