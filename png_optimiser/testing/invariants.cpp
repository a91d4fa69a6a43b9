/*
 * Judges one optimiser run by its input and output files and answers with the text of the first
 * broken rule, or an empty string when none is broken. The checks go from cheap to costly: lengths
 * and bytes, then chunk framing and CRCs, then decoded pixels, then animation frames. Pixels are
 * compared through libpng's decoder, whereas frames are read with the optimiser's own reader.
 */
#include "png_optimiser/testing/invariants.h"

#include <set>

#include "png_optimiser/png/reader.h"

namespace velmora::png::testing {
namespace {

// The unfiltered data of every APNG frame, read with the default image's format.
std::optional<std::vector<std::pair<AnimationFrame, Bytes>>> frames_of(const Bytes& file) {
  PngOptions read_all;
  // Frames behind a wrong CRC are still read, so they can be compared too.
  read_all.accept_bad_crc = true;
  auto parsed = read_png_chunks(file, read_all);
  if (!parsed) return std::nullopt;
  std::vector<std::pair<AnimationFrame, Bytes>> frames;
  for (const AnimationFrame& f : parsed->animation_frames) {
    // Scan-line length follows from the width, so the frame's own size has to replace the default
    // image's before its data is unfiltered.
    ImageHeader h = parsed->image->header;
    h.width = f.width;
    h.height = f.height;
    auto image = build_unfiltered_image(h, f.data);
    AnimationFrame fields = f;
    // Emptied so that frames with equal pixels but different compression compare equal; data that
    // cannot be unfiltered is compared as stored.
    fields.data.clear();
    frames.emplace_back(fields, image ? image->samples : f.data);
  }
  return frames;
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
  if (!after) return "output does not decode: " + out_error;
  // An input that libpng rejects gives nothing to compare with, but the output had to decode all
  // the same.
  if (before) {
    if (before->width != after->width || before->height != after->height) return "dimensions changed";
    for (std::size_t i = 0; i < before->pixels.size(); ++i) {
      if (before->pixels[i] != after->pixels[i]) {
        // Four samples make a pixel: at width 10, index 94 is pixel 23, reported as 3,2 channel 2.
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
    // Either the output has no frames or both counts are equal, so the index fits both lists.
    for (std::size_t i = 0; i < frames_out->size(); ++i) {
      if ((*frames_in)[i] != (*frames_out)[i]) return "frame " + std::to_string(i) + " changed";
    }
  }
  return "";
}

}  // namespace velmora::png::testing
