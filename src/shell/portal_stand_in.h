#pragma once
// A stand-in of the desktop portal's Settings interface on a test's session bus: it owns the
// portal's name, answers org.freedesktop.appearance color-scheme as a portal of the kind it plays,
// and announces a change with SettingChanged, as GNOME's Settings → Appearance makes the portal do.

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/shell/bus_service.h"

namespace velmora::shell::e2e {

class PortalStandIn {
 public:
  enum class Kind {
    kReadOne,   // a portal of now: ReadOne, and Read with its value wrapped twice
    kReadOnly,  // an older one: Read only
    kSlow,      // one that holds every call until answer_held()
  };

  // Owns the portal's name on the bus at `address`, with `scheme` (0 no preference, 1 dark, 2 light).
  bool start(const std::string& address, Kind kind, guint32 scheme);
  ~PortalStandIn();
  // The desktop switched: the new scheme is answered from now on and announced.
  void switch_to(guint32 scheme);
  // kSlow: answers the calls it holds, each with the scheme of when it came.
  void answer_held();
  // How many calls asked for the colour scheme.
  int reads() const { return reads_; }

 private:
  void serve(GDBusConnection* bus);
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data);

  Kind kind_ = Kind::kReadOne;
  std::atomic<guint32> scheme_{0};
  std::atomic<int> reads_{0};
  std::mutex mu_;
  std::vector<std::pair<GDBusMethodInvocation*, guint32>> held_;  // kSlow's calls, with their scheme
  BusService service_;  // last: its thread ends before the rest goes
};

}  // namespace velmora::shell::e2e
