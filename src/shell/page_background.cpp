#include "src/shell/page_background.h"

#include <gdk/gdkx.h>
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

void match_gtk_variant(GtkSettings* settings, std::string_view preference, Appearance appearance) {
  // With "system" the page follows the desktop, as GTK does; anything else (nothing stored among
  // it) the page shows as `appearance`, its default being light.
  if (preference == "system") return;
  if (desktop_prefers_dark(settings) == (appearance == Appearance::kDark)) return;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  // GTK_THEME names the theme and its variant itself ("Adwaita:dark").
  const char* forced = g_getenv("GTK_THEME");
  std::string name = forced != nullptr ? forced : (theme != nullptr ? theme : "Adwaita");
  g_free(theme);
  if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  // Above the theme's own rules, below the program's: the variant's rules win where both have one.
  GtkCssProvider* variant =
      gtk_css_provider_get_named(name.c_str(), appearance == Appearance::kDark ? "dark" : nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(variant),
                                            GTK_STYLE_PROVIDER_PRIORITY_SETTINGS);
}

std::string appearance_start_script(Appearance appearance) {
  return std::string("document.documentElement.dataset.appearance = '") +
         (appearance == Appearance::kDark ? "dark" : "light") + "';";
}

}  // namespace velmora::shell
