#pragma once
// The seen markers of the watch folders: under each marker key ("watchSeen-" and a folder id), the
// path and signature of every file that counts as handled, one row each, so that a job writes
// only the markers it adds or drops.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/sqlite.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// Path -> signature, ascending by path.
using MarkerMap = std::map<std::string, std::string>;

// Lays down the table and moves into it the markers that earlier versions kept as one settings
// value per folder (a JSON object of path -> signature under the marker key); a value that is no
// such object held no markers. Run by open_storage.
std::expected<void, std::string> install_seen_markers(Connection& db);

// The markers under `key`.
std::expected<MarkerMap, std::string> load_seen_markers(Storage& storage, std::string_view key);

// Replaces every marker under `key` with `markers`.
std::expected<void, std::string> replace_seen_markers(Storage& storage, std::string_view key,
                                                      const MarkerMap& markers);

// In one transaction: adds or replaces `handled`, and drops the markers of `gone` that still
// hold the signature given (one written anew since is kept).
std::expected<void, std::string> update_seen_markers(Storage& storage, std::string_view key,
                                                     const MarkerMap& handled, const MarkerMap& gone);

// Adds or replaces one marker inside the caller's transaction on `db` (a job's rows).
std::expected<void, std::string> put_seen_marker(Connection& db, std::string_view key, std::string_view path,
                                                 std::string_view signature);

}  // namespace velmora::storage
