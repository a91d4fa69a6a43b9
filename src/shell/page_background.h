#pragma once
// The page's background in the appearance it will show: the window and the web view are painted
// in it from the start, and the page's root is told the appearance before its own script runs,
// so that nothing white or of the other appearance shows before the page has drawn.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace velmora::shell {

enum class Appearance { kLight, kDark };

// The background of the page's shell in each appearance (ui/src/styles: shell.css and the dark
// --bg of base.css); the real-window tests compare them with the page as drawn.
inline constexpr std::string_view kLightPageBackground = "#fafafb";
inline constexpr std::string_view kDarkPageBackground = "#12191d";

// Paints the window and the web view in the page's background for `appearance`; again when it
// changes.
void paint_page_background(GtkWindow* window, WebKitWebView* view, Appearance appearance);

// A script for the start of the document: sets the root's data-appearance for `appearance`, which
// the page's own start-up may change again.
std::string appearance_start_script(Appearance appearance);

}  // namespace velmora::shell
