#include "src/shell/page_background.h"

#include <glib.h>

namespace velmora::shell {

namespace {

bool names_dark(const char* theme) {
  return theme != nullptr && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, "-Dark") ||
                              g_str_has_suffix(theme, ":dark"));
}

// What WebKitGTK answers to "(prefers-color-scheme: dark)".
bool desktop_prefers_dark(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  if (prefer_dark) return true;
  if (const char* forced = g_getenv("GTK_THEME")) return names_dark(forced);
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  const bool dark = names_dark(theme);
  g_free(theme);
  return dark;
}

}  // namespace

Appearance page_appearance(std::string_view preference, GtkSettings* settings) {
  if (preference == "dark") return Appearance::kDark;
  if (preference == "system" && settings != nullptr && desktop_prefers_dark(settings))
    return Appearance::kDark;
  return Appearance::kLight;
}

void paint_page_background(GtkWindow* window, WebKitWebView* view, Appearance appearance) {
  const std::string colour(appearance == Appearance::kDark ? kDarkPageBackground : kLightPageBackground);
  GdkRGBA rgba{};
  gdk_rgba_parse(&rgba, colour.c_str());
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The X server fills the window with it when it is mapped, before GTK has drawn anything; the
  // call is deprecated in GTK 3 but the only way to the server-side background.
  gtk_widget_realize(GTK_WIDGET(window));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(GTK_WIDGET(window)), &rgba);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

std::string appearance_start_script(Appearance appearance) {
  return std::string("document.documentElement.dataset.appearance = '") +
         (appearance == Appearance::kDark ? "dark" : "light") + "';";
}

}  // namespace velmora::shell
