#pragma once
// The question a start asks before the page when the history cannot be opened. A damaged file
// may be moved aside (kept under a new name) for a new history, or the start ends; for any other
// trouble (a folder, another user's file, a full disk, a move aside that failed…) it only tells
// why, and the start ends. It names the file, the reason and anything left changed.

#include <string>

namespace velmora::shell {

struct HistoryTroubleShown {
  std::string path;  // the history file
  // "damaged", "folder", "pipe", "socket", "device", "other-user", "unreadable", "read-only-file",
  // "read-only-folder", "disk-full", "not-moved" or "other".
  std::string kind;
  std::string subject;  // the file, side file or folder the reason is about
  std::string why;      // the system's text, shown for "damaged", "not-moved" and "other"
  int log_pages = 0;    // "damaged": pages of recent changes its log still holds
  std::string changed;  // in English, what the attempt left other than it was; empty for nothing
};

// Shows the question in the language of the user's locale (Polish, English, German, French or
// Italian; English otherwise) and waits for the answer, on the main thread of a started GTK:
// true for moving the file aside (offered only for a damaged file), false for quitting (or
// closing the question).
bool ask_about_history(const HistoryTroubleShown& trouble);

}  // namespace velmora::shell
