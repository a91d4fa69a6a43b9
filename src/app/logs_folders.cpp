/*
 * Answers page requests for the newest log's tail, for opening a folder and for the notification
 * permission. The log's path runs from the folder listing through a filter and a sort by time to a
 * read from a byte offset; since that offset can cut a character in two, the bytes pass through
 * utf8_lossy before they become a JSON text. Failures travel back as texts, either the system's or
 * a fixed message. Nothing is kept between calls.
 */
#include "src/app/logs_folders.h"

#include "core/base/status_macros.h"
#include "core/platform/file_io.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/folder_listing.h"
#include "core/platform/folders.h"
#include "core/platform/os_error.h"
#include "core/platform/process_io.h"
#include "src/app/messages.h"
#include "src/storage/maintenance.h"

namespace velmora::app {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// The first byte sets the length n and the bounds of the second byte; k counts the bytes that fit
// so far. Since k is at least 1, the loop always moves on.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // Stays 0 for bytes that can start no sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // A lower second byte after E0 would be an overlong form; a higher one after ED would be a
      // surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      // The same for F0 (overlong); after F4 a higher byte would pass U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // One replacement covers the longest start of a sequence that could still have been valid.
    size_t k = 1;
    while (n > 1 && k < n && i + k < bytes.size()) {
      auto d = static_cast<unsigned char>(bytes[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
      ++k;
    }
    // For E2 82 41, n is 3 and k stops at 2: one replacement is written, and the 'A' is read anew
    // as its own character.
    if (n > 0 && k == n) {
      out.append(bytes.substr(i, n));
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

std::expected<std::string, std::string> read_log_tail(const std::string& folder) {
  VELMORA_TRY(auto items, platform::list_folder(folder));
  std::vector<platform::FolderEntry> logs;
  for (auto& item : items) {
    if (item.status_read && storage::is_log_file(item)) logs.push_back(std::move(item));
  }
  if (logs.empty()) return std::string();
  storage::sort_logs_by_modified(logs);
  const std::string& path = logs.back().path;
  // The entry may have been swapped since the listing: a link is not followed, and a pipe put in
  // its place cannot block the read.
  auto fd = platform::open_file(path, {.follow_links = false, .non_blocking = true});
  if (!fd) return std::unexpected(platform::os_error_text(fd.error()));
  auto status = platform::descriptor_status(fd->get());
  if (!status) return std::unexpected(platform::os_error_text(status.error()));
  // The size comes from the open descriptor, so it belongs to the file being read. 100,000 bytes
  // give a start of 36,000; the test keeps a shorter file from wrapping the unsigned subtraction.
  std::uint64_t start = status->size >= kLogTailBytes ? status->size - kLogTailBytes : 0;
  if (auto moved = platform::seek_to(fd->get(), start); !moved) {
    return std::unexpected(platform::os_error_text(moved.error()));
  }
  VELMORA_TRY(auto bytes, platform::read_to_end(fd->get()));
  return utf8_lossy(bytes);
}

Answer read_application_logs(App& app) {
  if (!app.folders.logs) return std::unexpected(std::string(kCannotLocateLogFolder));
  VELMORA_TRY(auto tail, read_log_tail(*app.folders.logs));
  return value_answer(json::Value(std::move(tail)));
}

Answer open_local_folder(App& app, const std::optional<std::string>& path,
                         const std::optional<std::string>& kind) {
  std::string folder;
  // "logs" wins over a given path; with another kind the path decides.
  if (kind && *kind == "logs") {
    if (!app.folders.logs) return std::unexpected(std::string(kCannotLocateLogFolder));
    folder = *app.folders.logs;
  } else if (path) {
    folder = *path;
  } else {
    return std::unexpected(std::string(kMissingFolder));
  }
  if (folder.empty() || !platform::is_folder(folder))
    return std::unexpected(std::string(kFolderDoesNotExist));
  if (!app.desktop.open_path) return std::unexpected(std::string(kNoFolderHandler));
  return to_answer(app.desktop.open_path(folder));
}

Answer request_notification_permission(App& app) {
  // A desktop without this callback counts as having granted the permission.
  std::string state = app.desktop.notification_permission ? app.desktop.notification_permission()
                                                          : std::string(kPermissionGranted);
  return value_answer(json::Value(std::move(state)));
}

}  // namespace velmora::app
