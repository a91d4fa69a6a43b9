#pragma once
// The texts that page commands, the command line and the window-module loader return.

#include <string>
#include <string_view>

#include "core/model/messages.h"

namespace velmora::app {

// Command calls; a rejected argument is worded by invalid_args and missing_required_key.
inline std::string command_not_found(std::string_view name) {
  std::string s = "Command ";
  s.append(name).append(" not found");
  return s;
}
inline std::string bytes_payload_for_key(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s.append(command).append(" expected a value for key ").append(key);
  s.append(" but the IPC call used a bytes payload");
  return s;
}
inline std::string task_failed(std::string_view command, std::string_view why) {
  std::string s = "task ";
  s.append(command).append(" failed: ").append(why);
  return s;
}
inline std::string task_failed(std::string_view command) {
  std::string s = "task ";
  s.append(command).append(" failed");
  return s;
}
inline constexpr std::string_view kStorageNotManaged = "state `Storage` is not managed";

// The window module at `path` exports no interface text, or another than `expected`.
inline std::string window_module_of_another_build(std::string_view path, std::string_view expected) {
  std::string s(path);
  s.append(": not a window module of this build (").append(expected).append(")");
  return s;
}

// The command line: an input left out, and why ("Left out <path>: its name is not valid UTF-8").
inline std::string left_out_line(std::string_view path, std::string_view why) {
  std::string s = "Left out ";
  s.append(path).append(": ").append(why);
  return s;
}
inline constexpr std::string_view kLeftOutEmpty = "it is empty";
inline constexpr std::string_view kLeftOutNotAnImage = "it is not readable as an image";
inline constexpr std::string_view kLeftOutAnimated = "it is animated";

// Jobs, history entries and watchers.
inline constexpr std::string_view kUnknownOperation = "Nieznana operacja";
inline constexpr std::string_view kNoFiles = "Brak plików";
inline constexpr std::string_view kEntryHasNoSources = "Wpis nie ma plików źródłowych";
inline constexpr std::string_view kInvalidWatcher = "Invalid watcher";

// Previews.
inline constexpr std::string_view kPreviewTaskFailed = "Preview task failed";
inline std::string preview_task_failed(std::string_view why) {
  std::string s(kPreviewTaskFailed);
  s.append(": ").append(why);
  return s;
}

// Application folders, links and the desktop.
inline constexpr std::string_view kCannotLocateAppData = "Cannot locate application data";
inline constexpr std::string_view kCannotCreateAppDataFolder = "Cannot create application data directory";
inline constexpr std::string_view kCannotWriteDiagnostics = "Cannot write diagnostic report";
inline constexpr std::string_view kCannotLocateDataFolder = "Cannot locate the application data folder";
inline constexpr std::string_view kCannotLocateCacheFolder = "Cannot locate the application cache folder";
inline constexpr std::string_view kCannotLocateLogFolder = "Cannot locate the application log folder";
inline constexpr std::string_view kMissingFolder = "Missing folder";
inline constexpr std::string_view kFolderDoesNotExist = "Folder does not exist";
inline constexpr std::string_view kNoFolderHandler = "No handler can open folders on this desktop";
inline constexpr std::string_view kUnsupportedAppLink = "Unsupported application link";
inline constexpr std::string_view kNoLinkHandler = "No handler can open links on this desktop";
inline constexpr std::string_view kPermissionGranted = "Granted";

// The history file that set-up or the command line cannot open: its path and the database's text.
inline std::string history_cannot_be_opened(std::string_view path, std::string_view why) {
  std::string s = "Cannot open the history ";
  s.append(path).append(": ").append(why);
  return s;
}

// The command line.
inline constexpr std::string_view kMissingInput = "Missing input";
inline constexpr std::string_view kPipelineFileTooLarge = "Pipeline file exceeds 1 MB";
inline constexpr std::string_view kAppDataUnavailable = "APPDATA unavailable";
inline constexpr std::string_view kMissingPipeline = "Missing --pipeline";
inline constexpr std::string_view kSetExplicitOutput = "Set an explicit output folder in the pipeline";
inline constexpr std::string_view kNoSupportedImages = "No supported images";
inline std::string unknown_argument(std::string_view argument) {
  std::string s = "Unknown argument: ";
  s.append(argument);
  return s;
}

}  // namespace velmora::app
