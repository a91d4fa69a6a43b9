#pragma once
// The desktop's colour scheme as the desktop portal tells it (GNOME's Settings → Appearance sets it
// and leaves the GTK theme as it is), put into GTK's prefer-dark setting, which the web view's
// "(prefers-color-scheme: dark)" and the program's own dialogs follow. Without a portal, or with
// one that names no preference, GTK's settings stay as the desktop made them.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>

namespace velmora::shell {

class PortalAppearance {
 public:
  // Follows the portal's org.freedesktop.appearance color-scheme on `bus` (none: nothing happens)
  // for `settings`: its changes are applied on the main loop from now on, and the value of now is
  // asked for at once, to be applied by await_first_answer.
  static std::unique_ptr<PortalAppearance> start(GDBusConnection* bus, GtkSettings* settings);
  ~PortalAppearance();

  // Applies the portal's answer once it is there, waiting for it until `deadline` (monotonic
  // microseconds) at most: a portal that is slow to answer or to start never holds the window
  // back; its late answer is applied when it comes, unless a change came first.
  void await_first_answer(gint64 deadline);

  PortalAppearance(const PortalAppearance&) = delete;
  PortalAppearance& operator=(const PortalAppearance&) = delete;

  struct State;

 private:
  explicit PortalAppearance(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the thread that asks the portal
};

}  // namespace velmora::shell
