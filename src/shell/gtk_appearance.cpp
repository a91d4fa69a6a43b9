#include "src/shell/gtk_appearance.h"

#include <glib.h>

#include <utility>

namespace velmora::shell {
namespace {

constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

bool names_dark(std::string_view theme) {
  return theme.ends_with("-dark") || theme.ends_with("-Dark") || theme.ends_with(":dark");
}

}  // namespace

GtkAppearance::GtkAppearance(GtkSettings* settings, std::function<void(Appearance)> changed)
    : settings_(GTK_SETTINGS(g_object_ref(settings))), changed_(std::move(changed)) {
  gboolean prefer_dark = FALSE;
  g_object_get(settings_, kPreferDark, &prefer_dark, nullptr);
  gtk_prefers_dark_ = prefer_dark;
  // GTK_THEME names the theme and its variant itself ("Adwaita:dark").
  gchar* name = nullptr;
  g_object_get(settings_, "gtk-theme-name", &name, nullptr);
  const char* forced = g_getenv("GTK_THEME");
  theme_ = forced != nullptr ? forced : (name != nullptr ? name : "Adwaita");
  g_free(name);
  theme_named_dark_ = names_dark(theme_);
  if (const auto colon = theme_.find(':'); colon != std::string::npos) theme_.resize(colon);
}

GtkAppearance::~GtkAppearance() {
  if (light_variant_ != nullptr) {
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                 GTK_STYLE_PROVIDER(light_variant_));
    g_object_unref(light_variant_);
  }
  g_object_unref(settings_);
}

void GtkAppearance::set_desktop(std::optional<bool> portal_dark) {
  portal_dark_ = portal_dark;
  apply();
}

void GtkAppearance::set_preference(std::string_view preference) {
  preference_ = preference;
  apply();
}

bool GtkAppearance::desktop_dark() const {
  if (portal_dark_) return *portal_dark_;
  return gtk_prefers_dark_ || theme_named_dark_;
}

Appearance GtkAppearance::shown() const {
  if (preference_ == "dark") return Appearance::kDark;
  if (preference_ == "system" && desktop_dark()) return Appearance::kDark;
  return Appearance::kLight;
}

void GtkAppearance::apply() {
  const Appearance now = shown();
  const bool dark = now == Appearance::kDark;
  // The web view's "(prefers-color-scheme: dark)", which the page's "system" follows, reads the
  // same setting: with "system" it is the desktop's, otherwise the page does not ask.
  g_object_set(settings_, kPreferDark, dark ? TRUE : FALSE, nullptr);
  // A theme that is dark by its name stays dark without prefer-dark: its light variant's rules
  // go above its own, below the program's.
  const bool needs_light_variant = theme_named_dark_ && !dark;
  if (needs_light_variant && light_variant_ == nullptr) {
    light_variant_ = GTK_CSS_PROVIDER(g_object_ref(gtk_css_provider_get_named(theme_.c_str(), nullptr)));
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(light_variant_),
                                              GTK_STYLE_PROVIDER_PRIORITY_SETTINGS);
  } else if (!needs_light_variant && light_variant_ != nullptr) {
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                 GTK_STYLE_PROVIDER(light_variant_));
    g_object_unref(light_variant_);
    light_variant_ = nullptr;
  }
  if (applied_ != now) {
    applied_ = now;
    if (changed_) changed_(now);
  }
}

}  // namespace velmora::shell
