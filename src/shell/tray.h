#pragma once
// The tray icon "main" with its menu "show" ("Velmora") and "quit" ("Quit Velmora"). Without a tray
// host on the desktop it stays invisible and the program runs on; shown() tells which it is.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/app_icon.h"

namespace velmora::shell {

class Tray {
 public:
  // `on_menu` runs on the main loop with the id of the chosen item.
  // Without `icon` the entry has no icon of its own.
  static std::expected<std::unique_ptr<Tray>, std::string> create(
      std::function<void(std::string_view id)> on_menu, const std::optional<AppIcon>& icon);
  ~Tray();
  // Whether a tray host holds the icon, so that a user can reach the menu: a status-notifier
  // watcher took it, or (X11) a system tray that embeds the indicator's stand-in icon is there.
  bool shown() const;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::shell
