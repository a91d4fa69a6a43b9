/*
 * Error and status texts sit here as compile-time views, and texts with a variable part come from
 * small inline functions that return an owned std::string. A view points at a literal, so it stays
 * valid for the whole run, but a function returning std::string as its error must copy it, as
 * select_kept_metadata does with std::string(kCannotPreserveAllMetadata). Tests spell several
 * texts out as literals instead of using these names, so a change of wording here has to be made
 * there too. Polish texts hold letters outside ASCII, so size() counts bytes and not letters.
 */
#pragma once
// The texts that decoders, encoders, the pipeline checks, lossless optimisation, target size,
// export and previews return.

#include <string>
#include <string_view>

namespace velmora::engine {

// Reading any format; `format` is the format's name ("Png", "Jpeg", …).
inline constexpr std::string_view kImageSizeExceedsLimit = "Image size exceeds limit";
inline constexpr std::string_view kMemoryLimitExceeded = "Memory limit exceeded";
inline constexpr std::string_view kUnexpectedEndOfFile = "Unexpected end of file";
inline constexpr std::string_view kFormatUndetermined = "The image format could not be determined";
inline constexpr std::string_view kImageChanged = "the image changed while it was read";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kUnknownError = "unknown error";
inline constexpr std::string_view kMetadataChunkTooLarge = "metadata chunk larger than 32 MiB";
// The format an imported image reports when its content names none.
inline constexpr std::string_view kUnknownFormat = "Unknown";
// Joins the two parts with a colon: ("Png", kUnexpectedEndOfFile) gives "Format error decoding
// Png: Unexpected end of file". A lossless test matches the start "Format error decoding Jpeg", so
// the name has to stay ahead of the message.
inline std::string format_error(std::string_view format, std::string_view message) {
  std::string s = "Format error decoding ";
  s.append(format).append(": ").append(message);
  return s;
}
// "The image format {format} is not supported", then `ending` when there is one.
inline std::string format_not_supported(std::string_view format, std::string_view ending = "") {
  // `ending` is appended with no separator, so it must bring its own space or punctuation. With
  // the default empty one the text stops after "supported", without a full stop.
  std::string s = "The image format ";
  s.append(format).append(" is not supported").append(ending);
  return s;
}
inline std::string format_not_read_by_rows(std::string_view format) {
  std::string s = "The image format ";
  s.append(format).append(" is not decoded row by row");
  return s;
}

// ICC profiles, in every container.
inline constexpr std::string_view kIccProfileLargerThanLimit = "ICC profile larger than 32 MiB";
// A second bound beside the 32 MiB for the whole profile: this text is about the size a profile
// declares for a table, not the number of bytes it arrived with.
inline constexpr std::string_view kIccProfileTableLargerThanLimit =
    "ICC profile declares a colour table larger than 16 MiB";

// JPEG.
inline constexpr std::string_view kTooManyScans = "too many scans in a progressive image";
inline constexpr std::string_view kInvalidMarker = "invalid marker";
inline constexpr std::string_view kInvalidMarkerLength = "invalid marker length";

// PNG.
inline constexpr std::string_view kUnexpectedRowSize = "unexpected row size";
inline constexpr std::string_view kZlibInitFailed = "zlib initialisation failed";
inline constexpr std::string_view kMetadataInflatesTooFar = "metadata chunk inflates beyond 32 MiB";
inline constexpr std::string_view kCorruptCompressedMetadata = "corrupt compressed metadata chunk";
inline constexpr std::string_view kInvalidChunkLength = "invalid chunk length";
inline constexpr std::string_view kCorruptIccpChunk = "corrupt iCCP chunk";
inline constexpr std::string_view kCorruptItxtChunk = "corrupt iTXt chunk";

// WebP: the decoder's status words and the container.
inline constexpr std::string_view kInvalidParameter = "invalid parameter";
inline constexpr std::string_view kCorruptBitstream = "corrupt bitstream";
inline constexpr std::string_view kUnsupportedFeature = "unsupported feature";
inline constexpr std::string_view kSuspended = "suspended";
inline constexpr std::string_view kAborted = "aborted";
inline constexpr std::string_view kAnimatedNotSupported = "animated images are not supported";
inline constexpr std::string_view kVersionMismatch = "version mismatch";

// TIFF.
inline constexpr std::string_view kCannotOpen = "cannot open";
inline constexpr std::string_view kMissingDimensions = "missing image dimensions";
inline constexpr std::string_view kZeroDimensions = "zero image dimensions";
inline constexpr std::string_view kInvalidTileSize = "invalid tile size";
inline constexpr std::string_view kTileReadError = "tile read error";
inline constexpr std::string_view kInvalidScanlineSize = "invalid scanline size";
inline constexpr std::string_view kScanlineReadError = "scanline read error";
inline constexpr std::string_view kRgbaReadError = "RGBA read error";
inline constexpr std::string_view kMissingColourMap = "missing colour map";
// "{bits}-bit {kind} samples are not supported", `kind` as "signed integer" or "floating-point".
inline std::string unsupported_samples(std::string_view kind, int bits) {
  // The number becomes the string that the rest is appended to: ("signed integer", 16) gives
  // "16-bit signed integer samples are not supported".
  std::string s = std::to_string(bits);
  s.append("-bit ").append(kind).append(" samples are not supported");
  return s;
}
inline constexpr std::string_view kWriteError = "write error";

// Encoders; `format` is the format's name.
inline std::string encoder_error(std::string_view format, std::string_view why) {
  // ("Jpeg", kNotRgb8) gives "Jpeg encoder: the image is not 8-bit RGB". Both parameters are
  // string views, so swapped arguments would still compile and only show in the text.
  std::string s(format);
  s.append(" encoder: ").append(why);
  return s;
}
inline constexpr std::string_view kNotRgb8 = "the image is not 8-bit RGB";
inline constexpr std::string_view kNotRgbOrRgba8 = "the image is not 8-bit RGB or RGBA";
// The figure is written into the text and not taken from a library constant, so it has to be kept
// in step with the check by hand. It matches libjpeg's own maximum, a little below the 65,535 that
// JPEG's 16-bit size fields could hold.
inline constexpr std::string_view kJpegSideTooLarge = "the image is larger than 65,500 pixels on a side";
// 16,383 is 2^14 - 1, the largest side that WebP's 14-bit dimensions can hold.
inline constexpr std::string_view kWebPSideTooLarge = "the image is larger than 16,383 pixels on a side";
// An APP1 segment has a 16-bit length that counts its own two bytes, which leaves 65,533 for the
// content. The six-byte Exif identifier comes out of that too, so at most 65,527 bytes remain for
// the block.
inline constexpr std::string_view kExifTooLargeForApp1 = "the EXIF block is too large for one APP1 segment";
inline constexpr std::string_view kIccProfileTooLarge = "the ICC profile is too large";
inline constexpr std::string_view kOutOfMemoryForBitstream = "out of memory for the bitstream";
inline constexpr std::string_view kMuxingFailed = "muxing failed";
inline constexpr std::string_view kIccProfileNotAdded = "the ICC profile could not be added";
inline constexpr std::string_view kExifNotAdded = "the EXIF block could not be added";
// Keeps the numeric code in the text for a failure that has no wording of its own: 6 gives
// "encoding failed (6)".
inline std::string encoding_failed(int code) {
  return "encoding failed (" + std::to_string(code) + ")";
}
// The format comes first and the pixel layout last: ("Jpeg", "Rgba8") gives "The encoder for Jpeg
// does not support the color type Rgba8".
inline std::string unsupported_color_type(std::string_view format, std::string_view layout) {
  std::string s = "The encoder for ";
  s.append(format).append(" does not support the color type ").append(layout);
  return s;
}
// Already a whole sentence that names its format, unlike the lower-case reasons above, so a prefix
// from encoder_error would name the format twice.
inline constexpr std::string_view kPngIccNotCompressed =
    "The encoder for Png could not compress the ICC profile";
inline constexpr std::string_view kUnsupportedCodec = "Unsupported codec";
inline constexpr std::string_view kUnsupportedFormat = "Nieobsługiwany format";
// Adjacent literals are joined with nothing between them, so the space at the end of a piece is
// what separates the words across the break.
inline constexpr std::string_view kCannotPreserveExif =
    "This output codec cannot preserve EXIF: The decoder does not support the format feature EXIF "
    "metadata is not supported for this format";
// The refusal of select_kept_metadata when metadata is "all" and the source holds XMP or IPTC. Its
// test compares the whole sentence.
inline constexpr std::string_view kCannotPreserveAllMetadata =
    "This encoder cannot preserve every XMP/IPTC field. Choose Basic metadata or retain the original "
    "format losslessly.";

// Pipeline checks and operations.
inline constexpr std::string_view kRepeatedOperations = "Operacje nie mogą się powtarzać";
// append returns a reference to the temporary string, and returning by value copies it before that
// temporary dies. A std::string_view return type would be left dangling; the other one-line
// builders below follow the same pattern.
inline std::string unknown_operation(std::string_view name) {
  return std::string("Nieznana operacja: ").append(name);
}
inline constexpr std::string_view kInvalidParameters = "Nieprawidłowe parametry";
inline constexpr std::string_view kInvalidOperationParameters = "Nieprawidłowe parametry operacji";
inline constexpr std::string_view kInvalidPositionOrOpacity = "Invalid position or opacity";
inline constexpr std::string_view kInvalidOperationSettings = "Invalid operation settings";
inline constexpr std::string_view kInvalidInterpolation = "Invalid interpolation";
inline constexpr std::string_view kInvalidRuntimeSettings = "Invalid runtime settings";
inline constexpr std::string_view kResizeTooLarge = "Resize exceeds 32 megapixels";
inline constexpr std::string_view kInvalidResizeMode = "Invalid resize mode";
inline constexpr std::string_view kInvalidNameTemplate = "Nieprawidłowy szablon nazwy pliku";

// Lossless optimisation.
inline constexpr std::string_view kLosslessNeedsNoResize =
    "Tryb bezstratny wymaga wyłączenia resize i kadrowania";
// The MB here are binary: the lossless test has a file of exactly 134,217,728 bytes (128 x 1024 x
// 1024) pass this budget and one of 150,000,000 refused.
inline constexpr std::string_view kLosslessFileBudget = "Plik przekracza budżet optymalizacji 128 MB";
// For PNG the tests pass 4000 x 4000, exactly 16 million pixels, and refuse 5000 x 4000. JPEG gets
// the same text although its budget follows the coefficients: with full chroma 10000 x 10000
// passes and 10000 x 10008 is refused, so the figure in the text does not describe that limit.
inline constexpr std::string_view kLosslessPixelBudget =
    "Obraz przekracza budżet optymalizacji 16 megapikseli";
inline constexpr std::string_view kLosslessFormats = "Tryb bezstratny jest dostępny dla PNG i JPEG";
// Differs from kTooManyScans only in its capital T, yet the two compare unequal, so they cannot be
// merged where a text is matched exactly.
inline constexpr std::string_view kTooManyScansLossless = "Too many scans in a progressive image";
// Tests match the prefix together with the library's own message, as in "TurboJPEG error:
// Premature end of input file", so `why` should be passed on unaltered.
inline std::string turbojpeg_error(std::string_view why) {
  return std::string("TurboJPEG error: ").append(why);
}

// Target size.
inline constexpr std::string_view kTargetJpegOrWebPOnly = "Target size is available for JPEG and WebP only";
inline constexpr std::string_view kInvalidTargetSize = "Invalid target size";
inline constexpr std::string_view kTargetUnreachable = "Target size cannot be reached at these dimensions";
inline constexpr std::string_view kTargetRequiresJpegOrWebP = "Target size requires JPEG or WebP";
inline constexpr std::string_view kTargetCannotFit = "Target size cannot fit pixels and metadata";

// Export and placement.
inline constexpr std::string_view kCannotOverwriteSource = "Nie można nadpisać pliku źródłowego";
inline constexpr std::string_view kFilenameConflict =
    "Filename conflict: choose overwrite, skip or suffix before retrying";
inline std::string hard_links_required(std::string_view why) {
  return std::string("Atomowy eksport wymaga obsługi hard links: ").append(why);
}
// Collision "skip" met something that is not a file under the output name: nothing is written.
inline std::string skipped_not_a_file(std::string_view path) {
  return std::string("Skipped: ").append(path).append(" is not a file");
}
// The temporary name of an output could not be removed; the output itself may stand.
inline std::string temp_file_left(std::string_view path, std::string_view why) {
  // The path comes before the reason, giving for example "Temporary file left behind: /out/a.tmp:
  // Permission denied".
  return std::string("Temporary file left behind: ").append(path).append(": ").append(why);
}
inline constexpr std::string_view kRefuseToDeleteOutput = "Odmowa usunięcia pliku wynikowego";
// The output is not under its name any more (another program replaced or removed it).
inline constexpr std::string_view kOutputNoLongerStands = "wynik został zastąpiony lub usunięty";
// The path opens the sentence and nothing is put before it, so a caller that wants a lead-in has
// to add one.
inline std::string output_gone(std::string_view path) {
  return std::string(path).append(" was replaced or removed");
}
// Why input collection leaves out a path that no text names.
inline constexpr std::string_view kNameNotUtf8 = "name is not valid UTF-8";
inline constexpr std::string_view kNameHoldsNul = "name holds a NUL character";
// A path that the file system would read only up to its NUL.
inline constexpr std::string_view kPathHoldsNul = "Path contains a NUL character";
// The text first says that the result was saved under `output` and then why the original could not
// be removed. It is therefore true only once the output is in place, and it reports a partial
// success, not a failed export.
inline std::string original_not_removed(std::string_view output, std::string_view why) {
  std::string s = "Wynik zapisany w ";
  s.append(output).append(", ale nie udało się usunąć oryginału: ").append(why);
  return s;
}
inline constexpr std::string_view kUnsupportedSourceFormat = "Nieobsługiwany format źródłowy";
inline constexpr std::string_view kMultipleFormatsNeedConversion = "Multiple formats require conversion";
inline constexpr std::string_view kInvalidOutputFormats = "Invalid output formats";
// A joining piece and not a full message: the leading "; " attaches it to a text before it, and
// the closing ": " expects the list of outputs to follow.
inline constexpr std::string_view kCompletedOutputs = "; completed outputs: ";
// Tells the user that both sides exist: the outputs were written and the original is still there,
// with `why` giving the reason.
inline std::string outputs_saved_original_retained(std::string_view why) {
  return std::string("Outputs saved, original retained: ").append(why);
}

// Previews.
inline constexpr std::string_view kComparisonPreviewLimit = "Podgląd porównania obsługuje zdjęcia do 16 MP";

}  // namespace velmora::engine
