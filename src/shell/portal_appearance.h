#pragma once
// The desktop's colour scheme as the desktop portal tells it (GNOME's Settings → Appearance sets it
// and leaves the GTK theme as it is): dark, light, or no preference, for gtk_appearance.h.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::shell {

class PortalAppearance {
 public:
  // Dark, light, or nothing for no preference; called on the main loop.
  using Told = std::function<void(std::optional<bool> dark)>;

  // Follows the portal's org.freedesktop.appearance color-scheme on `bus` (none: nothing happens):
  // its changes are told on the main loop from now on, and the value of now is asked for at once,
  // to be told by await_first_answer.
  static std::unique_ptr<PortalAppearance> start(GDBusConnection* bus, Told told);
  ~PortalAppearance();

  // Tells the portal's answer once it is there, waiting for it until `deadline` (monotonic
  // microseconds) at most: a portal that is slow to answer or to start never holds the window
  // back; its late answer is told when it comes, unless a change came first.
  void await_first_answer(gint64 deadline);

  PortalAppearance(const PortalAppearance&) = delete;
  PortalAppearance& operator=(const PortalAppearance&) = delete;

  struct State;

 private:
  explicit PortalAppearance(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the thread that asks the portal
};

}  // namespace velmora::shell
