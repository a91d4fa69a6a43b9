/*
 * Installs a GLib log writer that picks the domain and message out of each structured record, maps
 * GLib's level to one of four and passes them on.
 */
#include "src/shell/glib_log.h"

#include <glib.h>

#include "core/log/log.h"

namespace velmora::shell {

namespace {

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    // A negative length marks a NUL-terminated string, which the casts below depend on.
    if (fields[i].length >= 0) continue;  // binary fields carry nothing we print
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  log::Level level = log::Level::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = log::Level::Error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = log::Level::Warn;
  } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    level = log::Level::Info;
  }
  log::write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
  // GLib lets the writer be set only once per process, so this must not be called twice.
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
}

}  // namespace velmora::shell
