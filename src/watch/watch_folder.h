#pragma once
// WatchFolder: one watched source folder with the pipeline of its automatic jobs; its JSON
// readers and writer, the folder snapshot a scan makes and the seen markers kept per folder.
//
// Readers check kinds only; the allowed values are validate_watch_folder's.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/model/pipeline.h"

namespace velmora::watch {

// The settings key of the stored list, and the prefix of a folder's seen-marker key.
inline constexpr std::string_view kWatchFoldersKey = "watchFolders";
inline constexpr std::string_view kSeenMarkerPrefix = "watchSeen-";

// webp, quality 82, 1920 × 1920, resize, no crop, workers 0, empty output; no runtime.
Pipeline default_watch_pipeline();

// Members in declaration order (the array form); the initialisers are the defaults.
struct WatchFolder {
  std::string id;
  std::string folder;
  bool enabled = false;
  Pipeline pipeline = default_watch_pipeline();
  bool includeSubfolders = false;
  std::string detection = "events";
  std::uint64_t pollingInterval = 30;
  std::uint64_t stabilityDelay = 3;
  bool processExisting = false;
  bool processModified = false;
  bool continueOnError = true;
  std::string notifications = "errors";
  std::string preset;

  friend bool operator==(const WatchFolder&, const WatchFolder&) = default;
};

inline constexpr std::size_t kWatchFolderFieldCount = 13;

WatchFolder default_watch_folder();

// A file key (the folder text joined with the path below it) to its signature "size:mtime_ns",
// keys in ascending byte order.
using FolderSnapshot = std::map<std::string, std::string>;

// "watchSeen-" followed by the id.
std::string seen_marker_key(std::string_view id);

// An object (unknown keys skipped, absent keys defaulted) or an array of at most 13 fields in
// declaration order; the first failing field is the error.
std::expected<WatchFolder, std::string> watch_folder_from_value(const json::Value& value);
// An array of records; the first failing element is the error.
std::expected<std::vector<WatchFolder>, std::string> watch_folders_from_value(const json::Value& value);

// All 13 keys (the value keeps them in byte order), the pipeline in its complete form.
json::Value watch_folder_to_value(const WatchFolder& folder);
json::Value watch_folders_to_value(const std::vector<WatchFolder>& folders);

// An object whose every member is a string.
std::expected<FolderSnapshot, std::string> seen_markers_from_value(const json::Value& value);
json::Value seen_markers_to_value(const FolderSnapshot& markers);

// A non-negative integer written without fraction or exponent.
std::expected<std::uint64_t, std::string> read_u64_field(const json::Value& value);

}  // namespace velmora::watch
