#include "core/png_optimiser/testing/invariants.h"

#include <algorithm>
#include <set>

#include "core/png_optimiser/internal/png/reader.h"

namespace velmora::png::testing {
namespace {

struct Frame {
  AnimationFrame fields;  // without data
  Bytes samples;          // unfiltered, or the compressed data when it does not decode
  ImageHeader header;
};

// The unfiltered data of every APNG frame, read with the default image's format.
std::optional<std::vector<Frame>> frames_of(const Bytes& file) {
  PngOptions read_all;
  read_all.accept_bad_crc = true;
  auto parsed = read_png_chunks(file, read_all);
  if (!parsed) return std::nullopt;
  std::vector<Frame> frames;
  for (const AnimationFrame& f : parsed->animation_frames) {
    ImageHeader h = parsed->image->header;
    h.width = f.width;
    h.height = f.height;
    auto image = build_unfiltered_image(h, f.data);
    AnimationFrame fields = f;
    fields.data.clear();
    frames.push_back({fields, image ? image->samples : f.data, h});
  }
  return frames;
}

// Equal frames; with `alpha_cleanup` the colour of fully transparent 8-bit pixels may differ.
bool same_frame(const Frame& a, const Frame& b, bool alpha_cleanup) {
  if (a.fields != b.fields) return false;
  if (a.samples == b.samples) return true;
  const ImageHeader& h = a.header;
  if (!alpha_cleanup || !has_alpha_channel(h.color_mode.kind) || h.depth != SampleDepth::Eight ||
      a.samples.size() != b.samples.size()) {
    return false;
  }
  const std::size_t px = channels(h.color_mode.kind);
  for (std::size_t i = 0; i < a.samples.size(); i += px) {
    if (a.samples[i + px - 1] == 0 && b.samples[i + px - 1] == 0) continue;
    if (!std::equal(a.samples.begin() + i, a.samples.begin() + i + px, b.samples.begin() + i)) return false;
  }
  return true;
}

}  // namespace

std::string check_optimised(const Bytes& input, const Bytes& output, const PngOptions& options) {
  if (output.size() > input.size() && !options.force) return "output longer than input";
  if (output.size() == input.size() && output != input && !options.force)
    return "equal length but other bytes";
  if (output == input) return "";

  auto chunks = list_chunks(output);
  if (!chunks) return "output chunk framing broken";
  int idat = 0;
  for (const FileChunk& c : *chunks) {
    if (!c.crc_ok) return "bad CRC on " + c.name;
    idat += c.name == "IDAT";
  }
  if (idat != 1) return "IDAT chunks: " + std::to_string(idat);
  if (options.strip.kind == StripMode::Kind::Safe) {
    static const std::set<std::string> allowed = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND", "acTL",
                                                  "cICP", "fcTL", "fdAT", "iCCP", "pHYs", "sRGB"};
    for (const FileChunk& c : *chunks) {
      if (!allowed.count(c.name)) return "Safe kept " + c.name;
    }
  }

  std::string in_error, out_error;
  auto before = decode_rgba16(input, &in_error);
  auto after = decode_rgba16(output, &out_error);
  // Inputs that libpng refuses (bad chunk names, damaged CRCs accepted on request, ...) have no
  // pixels to compare with.
  if (before && !after) return "output does not decode: " + out_error;
  if (before) {
    if (before->width != after->width || before->height != after->height) return "dimensions changed";
    for (std::size_t i = 0; i < before->pixels.size(); ++i) {
      // alpha_cleanup may recolour fully transparent pixels, and nothing else.
      const bool clear = before->pixels[i / 4 * 4 + 3] == 0;
      if (options.alpha_cleanup && clear && after->pixels[i / 4 * 4 + 3] == 0) continue;
      if (before->pixels[i] != after->pixels[i]) {
        const std::size_t pixel = i / 4;
        return "pixel " + std::to_string(pixel % before->width) + "," +
               std::to_string(pixel / before->width) + " channel " + std::to_string(i % 4) + ": " +
               std::to_string(before->pixels[i]) + " became " + std::to_string(after->pixels[i]);
      }
    }
  }

  auto frames_in = frames_of(input);
  auto frames_out = frames_of(output);
  if (frames_in && frames_out) {
    // Frames dropped by stripping are gone on purpose; kept ones must show the same pixels.
    if (!frames_out->empty() && frames_in->size() != frames_out->size()) return "frame count changed";
    for (std::size_t i = 0; i < frames_out->size(); ++i) {
      if (!same_frame((*frames_in)[i], (*frames_out)[i], options.alpha_cleanup)) {
        return "frame " + std::to_string(i) + " changed";
      }
    }
  }
  return "";
}

}  // namespace velmora::png::testing
