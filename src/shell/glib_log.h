#pragma once
// Routes GLib's log records into core/log.

namespace velmora::shell {

// Hands GLib's records (GTK, WebKit, GIO) to core/log, with their domain as the target.
void route_glib_logs();

}  // namespace velmora::shell
