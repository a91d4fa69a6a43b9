#include "src/shell/tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace velmora::shell {

struct Tray::State {
  std::function<void(std::string_view)> on_menu;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  ~State() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
  }
};

namespace {

// Without a watcher the indicator falls back to an XEmbed status icon, which a system tray of the
// screen (the owner of its selection) embeds.
bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

}  // namespace

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tray::~Tray() = default;

bool Tray::shown() const {
  gboolean connected = FALSE;
  g_object_get(state_->indicator, "connected", &connected, nullptr);
  return connected || system_tray_present();
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(std::function<void(std::string_view)> on_menu,
                                                               const std::optional<AppIcon>& icon) {
  auto state = std::make_unique<State>();
  state->on_menu = std::move(on_menu);

  struct Item {
    const char* id;
    const char* text;
  };
  static constexpr Item kItems[] = {{"show", "Velmora"}, {"quit", "Quit Velmora"}};
  GtkWidget* items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = gtk_menu_item_new_with_label(kItems[i].text);
    if (items[i] == nullptr)
      return std::unexpected("cannot create the tray menu item " + std::string(kItems[i].id));
    g_object_set_data(G_OBJECT(items[i]), "velmora-id", const_cast<char*>(kItems[i].id));
    g_signal_connect(items[i], "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       auto* s = static_cast<State*>(data);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmora-id"));
                       s->on_menu(id != nullptr ? id : "");
                     }),
                     state.get());
  }
  state->menu = gtk_menu_new();
  if (state->menu == nullptr) return std::unexpected("cannot create the tray menu");
  g_object_ref_sink(state->menu);
  for (GtkWidget* item : items) gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), item);
  gtk_widget_show_all(state->menu);

  // Without a tray host the indicator makes a GtkStatusIcon, which only an X11 tray can show;
  // elsewhere (GNOME on Wayland) it would only fail in GTK's log, so there is none.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    auto* klass = APP_INDICATOR_CLASS(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;  // the class stays referenced: it is never given back
  }

  // The tray host looks the icon up by name in the theme folder that the indicator names; the
  // one-colour variant, drawn in the colour of the panel's other icons.
  const std::string name = icon ? std::string(kAppSymbolicIconName) : std::string();
  state->indicator =
      icon ? app_indicator_new_with_path("main", name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                         icon->themeFolder.c_str())
           : app_indicator_new("main", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (state->indicator == nullptr) return std::unexpected("cannot create the tray icon");
  if (icon) app_indicator_set_icon_full(state->indicator, name.c_str(), "Velmora");
  app_indicator_set_title(state->indicator, "Velmora");
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

}  // namespace velmora::shell
