#pragma once
// Quit signals: SIGTERM, SIGHUP and SIGINT (a session's logout, a closed terminal, Ctrl+C) handed
// to the program as one call on a thread of its own, so that it can end as its own quit ends
// it; a second one ends the process at once.

#include <expected>
#include <functional>
#include <string>

namespace velmora::platform {

// From now on the first of the three signals calls `on_quit(signal)` on a thread of its own;
// the signal handler itself only writes to a pipe. A second signal of the three ends the process
// at once, as that signal does by default, whatever on_quit is doing. A signal that the process
// was started with ignored (nohup) stays ignored. Once a process; children start with the
// default handling. The system's text when the watch cannot be set up.
std::expected<void, std::string> watch_quit_signals(std::function<void(int signal)> on_quit);

// The first quit signal received, 0 before one.
int received_quit_signal();

// Ends the process as `signal` ends it by default: whoever waits for it sees it killed by that
// signal (a shell running it in a loop stops too). No exit handlers run.
[[noreturn]] void end_by_signal(int signal);

}  // namespace velmora::platform
