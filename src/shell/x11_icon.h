#pragma once
// The application icon of a window on X11 at every size (_NET_WM_ICON). GDK stops adding sizes to
// the property once it would pass a quarter of a megabyte, which leaves out 512 px, and on servers
// without big requests already 256 px; this writes the property in pieces that every server takes.

#include <gtk/gtk.h>

#include "src/shell/app_icon.h"

namespace velmora::shell {

// Gives `window` the icon's sizes once GDK has realised it, after GDK's own icon list; does nothing
// on other displays than X11 (Wayland takes the icon from the desktop entry).
void give_x11_window_every_icon_size(GtkWindow* window, const AppIcon& icon);

}  // namespace velmora::shell
