#pragma once
// Durable folder entries in one process: a change made to a folder's entries (a name linked,
// renamed, removed or a folder made) is noted, and later made durable by a sync of the folder
// that began after it. One sync covers every change noted before it began, so the threads that
// place files in one folder at once share their syncs instead of each waiting for its own.

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::platform {

// Notes a change just made to `folder`'s entries: its number there, for make_change_durable.
std::uint64_t note_folder_change(const std::string& folder);

// Returns once a sync of `folder` that began after change `change` has succeeded, syncing it
// itself when no sync is under way; the error number of its own sync when that fails.
std::expected<void, int> make_change_durable(const std::string& folder, std::uint64_t change);

// Both: the change just made to `folder` made durable.
std::expected<void, int> sync_folder_change(const std::string& folder);

// Makes every change noted so far durable, in every folder; the first error number.
std::expected<void, int> sync_noted_changes();

}  // namespace velmora::platform
