#pragma once
// The application's folders on Linux: the data folder (history database, diagnostics, logs) and
// the per-user cache folder, both named by the application identifier.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

inline constexpr std::string_view kApplicationIdentifier = "pl.halvertin.velmora";

// The environment values the folders are made of; an absent variable is nothing.
struct FolderEnvironment {
  std::optional<std::string> appdata;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
};

// The process's own environment.
FolderEnvironment process_folder_environment();

// The roaming application-data folder: APPDATA when set, not empty and valid UTF-8, else an
// absolute XDG_DATA_HOME, else HOME joined with ".local/share"; nothing when none can be had.
std::optional<std::string> roaming_data_base(const FolderEnvironment& env);

// The roaming folder joined with the identifier.
std::optional<std::string> application_data_folder(const FolderEnvironment& env);

// "logs" in the application data folder.
std::optional<std::string> application_log_folder(const FolderEnvironment& env);

// An absolute XDG_CACHE_HOME, else HOME joined with ".cache", joined with the identifier.
std::optional<std::string> application_cache_folder(const FolderEnvironment& env);

// Creates the folder and its missing parents (mode 0700 for the ones it makes); an existing
// folder is fine. The system's error text otherwise.
std::expected<void, std::string> create_folders(const std::string& path);

// True when `path` names a folder, following links.
bool is_folder(const std::string& path);

}  // namespace velmora::platform
