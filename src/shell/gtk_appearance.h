#pragma once
// GTK's own parts drawn in the appearance the page shows: the title bar and frame (on X11 the
// window manager draws them from the toplevel's _GTK_THEME_VARIANT, which GTK publishes from its
// prefer-dark setting), the file choosers and the dialogs. The page shows its stored choice, or
// with "system" the desktop's appearance, which the desktop portal tells (or, without one, GTK's
// settings as the desktop made them); each of the three may change while the window is open.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/page_background.h"

namespace velmora::shell {

class GtkAppearance {
 public:
  // Reads the desktop's own GTK settings before anything is set on them. `changed` is called on
  // the main loop with the appearance the page shows whenever that changes.
  GtkAppearance(GtkSettings* settings, std::function<void(Appearance)> changed);
  ~GtkAppearance();
  GtkAppearance(const GtkAppearance&) = delete;
  GtkAppearance& operator=(const GtkAppearance&) = delete;

  // The portal's colour scheme: dark, light, or no preference (the desktop's GTK settings then).
  void set_desktop(std::optional<bool> portal_dark);
  // The page's preference: "light", "dark", "system", or "" (the page's light default).
  void set_preference(std::string_view preference);

  Appearance shown() const;

 private:
  bool desktop_dark() const;
  void apply();

  GtkSettings* settings_;
  std::function<void(Appearance)> changed_;
  bool gtk_prefers_dark_ = false;    // the desktop's own prefer-dark setting
  bool theme_named_dark_ = false;    // its theme (or GTK_THEME) is a dark one by name
  std::string theme_;                // that theme's name, without a variant
  std::optional<bool> portal_dark_;  // the portal's, when it names one
  std::string preference_;
  std::optional<Appearance> applied_;
  GtkCssProvider* light_variant_ = nullptr;  // over a theme named dark while the page is light
};

}  // namespace velmora::shell
