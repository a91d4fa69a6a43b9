#pragma once
// The window module: window mode (GTK, WebKitGTK, the tray and the page) is a library of its own
// that the program loads only to open the window, so that workers and the command-line mode start
// without the desktop stack.

#include <expected>
#include <string>
#include <string_view>

namespace velmora::app {

// The module's file, named after its target in the top CMakeLists.txt.
inline constexpr const char* kWindowModuleFile = "velmora-window.so";

// The module's one entry: runs window mode and returns the process exit code.
using WindowEntry = int (*)(int argc, char** argv);
inline constexpr const char* kWindowEntrySymbol = "velmora_window_main";

// What a module says it is: the release it was built for and the generation of its entry (raise
// it whenever WindowEntry changes). The module exports the text, NUL-terminated, under
// kWindowInterfaceSymbol; the program calls no module whose text differs from its own.
#define VELMORA_WINDOW_INTERFACE(release) "velmora-window " release " entry 1"
inline constexpr const char* kWindowInterfaceSymbol = "velmora_window_interface";

// The interface text of this build's program.
std::string_view window_interface();

// Loads the module from the executable's folder, or else from "../lib/velmora/" beside it (an
// installed program), and finds its entry. A place whose file cannot be loaded or is of another
// build gives way to the next; when none serves, the error names the first place that holds
// anything (the loader's text, or that the module is of another build), else the missing file
// beside the executable.
std::expected<WindowEntry, std::string> load_window_module();

}  // namespace velmora::app
