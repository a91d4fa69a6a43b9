#pragma once
// The question a start asks when the history cannot be opened because its file is damaged: move
// the file aside (kept under a new name) and start with a new history, or quit. It names the file.

#include <string>

namespace velmora::shell {

// Shows the question in the language of the user's locale (Polish, English, German, French or
// Italian; English otherwise) and waits for the answer, on the main thread of a started GTK:
// true for moving the file aside, false for quitting (or closing the question).
bool ask_to_move_damaged_history(const std::string& path, const std::string& why);

}  // namespace velmora::shell
