/*
 * Turns an optimiser error into its message, picked by kind; a few kinds also work in details from
 * the error's other fields.
 */
#include "core/png_optimiser/error.h"

namespace velmora::png {

std::string OptimizeError::display_text() const {
  switch (kind) {
    case Kind::DeflatedDataTooLong: return "deflated data too long";
    case Kind::TimedOut: return "timed out";
    case Kind::NotPNG: return "Invalid header detected; Not a PNG file";
    case Kind::APNGNotSupported: return "APNG files are not (yet) supported";
    case Kind::APNGOutOfOrder: return "APNG chunks are out of order";
    case Kind::InvalidData: return "Invalid data found; unable to read PNG file";
    case Kind::TruncatedData: return "Missing data in the file; the file is truncated";
    // Here text holds the chunk's name: "IDAT" gives "Chunk IDAT missing or empty".
    case Kind::ChunkMissing: return "Chunk " + text + " missing or empty";
    case Kind::InvalidDepthForType:
      return "Invalid bit depth " + std::to_string(depth) + " for color type " + color_mode_text(color_mode);
    // With actual 90 and expected 100 this reads "Data length 90 does not match the expected
    // length 100".
    case Kind::IncorrectDataLength:
      return "Data length " + std::to_string(actual) + " does not match the expected length " +
             std::to_string(expected);
    case Kind::C2PAMetadataPreventsChanges:
      return "The image contains C2PA manifest that would be invalidated by any file changes";
    case Kind::Other: return text;
  }
  // Reached only when kind matches no case above; leaving out a default lets the compiler warn
  // about an unhandled kind.
  return text;
}

}  // namespace velmora::png
