#include "src/shell/page_background.h"

#include <gdk/gdkx.h>
#include <glib.h>

namespace velmora::shell {

void paint_page_background(GtkWindow* window, WebKitWebView* view, Appearance appearance) {
  const std::string colour(appearance == Appearance::kDark ? kDarkPageBackground : kLightPageBackground);
  GdkRGBA rgba{};
  gdk_rgba_parse(&rgba, colour.c_str());
  webkit_web_view_set_background_color(view, &rgba);
  // One provider a window, loaded again for each appearance.
  auto* css = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window), "velmora-page-background"));
  if (css == nullptr) {
    css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(window), "velmora-page-background", css, g_object_unref);
  }
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  // The X server fills the window with it when it is mapped, before GTK has drawn anything; the
  // call is deprecated in GTK 3 but the only way to the server-side background. Not on Wayland:
  // there the surface also holds the margin of the shadow that GTK draws around the frame, and a
  // background would fill that margin solid instead of leaving it to the compositor.
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (GDK_IS_X11_WINDOW(gdk)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gdk, &rgba);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

std::string appearance_start_script(Appearance appearance) {
  return std::string("document.documentElement.dataset.appearance = '") +
         (appearance == Appearance::kDark ? "dark" : "light") + "';";
}

}  // namespace velmora::shell
