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

// The appearance the page resolves from the preference appearance: "dark", or "system" while the
// desktop prefers dark as the web view sees it (GTK's prefer-dark setting, which follows the
// desktop portal's colour scheme, or a dark theme); else light, the page's default.
Appearance page_appearance(std::string_view preference, GtkSettings* settings);

// Paints the window and the web view in the page's background for `appearance`.
void paint_page_background(GtkWindow* window, WebKitWebView* view, Appearance appearance);

// Draws GTK's own parts (the title bar, the dialogs) in the variant of the theme that matches the
// page wherever the page does not follow the desktop: "dark", "light", or nothing stored (the
// page's light default) over a desktop of the other appearance. GTK's prefer-dark setting stays
// the desktop's, since the page's "system" follows it.
void match_gtk_variant(GtkSettings* settings, std::string_view preference, Appearance appearance);

// A script for the start of the document: sets the root's data-appearance for `appearance`, which
// the page's own start-up may change again.
std::string appearance_start_script(Appearance appearance);

}  // namespace velmora::shell
