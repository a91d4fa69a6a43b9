#pragma once
// The window module: window mode (GTK, WebKitGTK, the tray and the page) is a library of its own
// that the program loads only to open the window, so that workers and the command-line mode start
// without the desktop stack.

#include <expected>
#include <string>

namespace velmora::app {

// The module's file, named after its target in the top CMakeLists.txt.
inline constexpr const char* kWindowModuleFile = "velmora-window.so";

// The module's one entry: runs window mode and returns the process exit code.
using WindowEntry = int (*)(int argc, char** argv);
inline constexpr const char* kWindowEntrySymbol = "velmora_window_main";

// Loads the module from the executable's folder, or else from "../lib/velmora/" beside it (an
// installed program), and finds its entry. The error is the loader's text.
std::expected<WindowEntry, std::string> load_window_module();

}  // namespace velmora::app
