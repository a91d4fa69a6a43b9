#pragma once
// The texts that watch-folder checks, commands and stored-list readers return.

#include <string_view>

namespace velmora::watch {

inline constexpr std::string_view kInvalidIdentifier = "Invalid watch folder identifier";
inline constexpr std::string_view kInvalidAutomationSettings = "Invalid automation settings";
inline constexpr std::string_view kSelectSourceFolder = "Select a source folder";
inline constexpr std::string_view kPreserveOriginals =
    "Automatic jobs preserve originals and create unique outputs";
inline constexpr std::string_view kAbsoluteOutput = "Choose an absolute output folder";
inline constexpr std::string_view kNestedFolders = "Choose separate, non-nested input and output folders";
inline constexpr std::string_view kFoldersFeedEachOther =
    "Choose output folders separate from, and not nested with, other watch folders' input folders";
inline constexpr std::string_view kTooManyFolders = "Maximum 12 watch folders";
inline constexpr std::string_view kDuplicateFolder = "Duplicate watch folder";

// What a stored entry must be, named in reading errors.
inline constexpr std::string_view kExpectedWatchFolder = "struct WatchFolder";

}  // namespace velmora::watch
