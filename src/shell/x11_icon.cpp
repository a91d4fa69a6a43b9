#include "src/shell/x11_icon.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <vector>

namespace velmora::shell {
namespace {

// The property's values: width, height and the pixels as ARGB, for each size in turn. Xlib takes
// a C long per 32-bit value.
std::vector<long> icon_values(const AppIcon& icon) {
  std::vector<long> values;
  for (int size : kAppIconSizes) {
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(icon.file(size).c_str(), nullptr);
    if (loaded == nullptr) continue;
    GdkPixbuf* p = gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded)
                                                    : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    const int width = gdk_pixbuf_get_width(p), height = gdk_pixbuf_get_height(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    const guchar* pixels = gdk_pixbuf_get_pixels(p);
    values.push_back(width);
    values.push_back(height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* px = pixels + y * stride + x * 4;
        values.push_back(static_cast<long>((static_cast<unsigned long>(px[3]) << 24) | (px[0] << 16) |
                                           (px[1] << 8) | px[2]));
      }
    }
    g_object_unref(p);
  }
  return values;
}

void write_icon_property(GtkWidget* widget, gpointer data) {
  const AppIcon& icon = *static_cast<const AppIcon*>(data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  const std::vector<long> values = icon_values(icon);
  if (values.empty()) return;
  Display* x = GDK_WINDOW_XDISPLAY(gdk);
  const Window w = GDK_WINDOW_XID(gdk);
  const Atom property = XInternAtom(x, "_NET_WM_ICON", False);
  // Pieces well below the smallest request size a server may have (256 KiB).
  constexpr std::size_t kPiece = 16 * 1024;
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
  for (std::size_t at = 0; at < values.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, values.size() - at);
    XChangeProperty(x, w, property, XA_CARDINAL, 32, at == 0 ? PropModeReplace : PropModeAppend,
                    reinterpret_cast<const unsigned char*>(values.data() + at), static_cast<int>(n));
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
}

}  // namespace

void give_x11_window_every_icon_size(GtkWindow* window, const AppIcon& icon) {
  // The icon outlives the window: it is the running shell's.
  g_signal_connect_after(window, "realize", G_CALLBACK(write_icon_property), const_cast<AppIcon*>(&icon));
}

}  // namespace velmora::shell
