#pragma once
// The texts that record readers, worker-line readers and the pipeline argument return.

#include <string>
#include <string_view>

namespace velmora {

// How reading errors name each record: the expected word of a wrong kind, the text for a short
// array and, where a list is read from buffered values, the text for a long one.
inline constexpr std::string_view kPipelineName = "struct Pipeline";
inline constexpr std::string_view kPipelineLength = "struct Pipeline with 46 elements";
inline constexpr std::string_view kRuntimeOptionsName = "struct RuntimeOptions";
inline constexpr std::string_view kRuntimeOptionsLength = "struct RuntimeOptions with 18 elements";
inline constexpr std::string_view kRequestName = "struct Request";
inline constexpr std::string_view kRequestLength = "struct Request with 2 elements";
inline constexpr std::string_view kResultEntryName = "struct ResultEntry";
inline constexpr std::string_view kResultEntryLength = "struct ResultEntry with 5 elements";
inline constexpr std::string_view kResultEntrySurplus = "5 elements in sequence";
inline constexpr std::string_view kImportedImageName = "struct ImportedImage";
inline constexpr std::string_view kImportedImageLength = "struct ImportedImage with 6 elements";
inline constexpr std::string_view kImageDetailsName = "struct ImageDetails";
inline constexpr std::string_view kImageDetailsLength = "struct ImageDetails with 6 elements";
inline constexpr std::string_view kComparisonResultName = "struct ComparisonResult";
inline constexpr std::string_view kComparisonResultLength = "struct ComparisonResult with 6 elements";

// Worker event lines.
inline constexpr std::string_view kEventName = "internally tagged enum Event";
inline constexpr std::string_view kEventResultName = "struct variant Event::Result";
inline constexpr std::string_view kEventResultLength = "struct variant Event::Result with 1 element";
inline constexpr std::string_view kEventResultSurplus = "1 element in sequence";
inline constexpr std::string_view kEventFinishedName = "struct variant Event::Finished";
inline constexpr std::string_view kEventFinishedLength = "struct variant Event::Finished with 2 elements";
inline constexpr std::string_view kEventFinishedSurplus = "2 elements in sequence";
inline constexpr std::string_view kExpectedVariantIdentifier = "variant identifier";
inline std::string unknown_event_variant(std::string_view name) {
  std::string s = "unknown variant `";
  s.append(name).append("`, expected `result` or `finished`");
  return s;
}

// Field values.
inline constexpr std::string_view kExpectedPair = "a tuple of size 2";
inline constexpr std::string_view kUnsupportedField = "unsupported field";

// Page command arguments; the command layer rejects its other keys with the same texts.
inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return s;
}
inline std::string missing_required_key(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s.append(command).append(" missing required key ").append(key);
  return s;
}

}  // namespace velmora
