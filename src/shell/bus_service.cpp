/*
 * Runs a GLib main loop on a thread of its own, so that calls to the service are answered while
 * the test's thread does other work. start() waits until the name callbacks set one of two atomic
 * flags, or until the wait gives up.
 */
#include "src/shell/bus_service.h"

#include "src/shell/window_e2e_harness.h"

namespace velmora::shell::e2e {

bool BusService::start(const std::string& address, const std::string& name,
                       std::function<void(GDBusConnection*)> serve) {
  thread_ = std::thread([this, address, name, serve = std::move(serve)] {
    GMainContext* ctx = g_main_context_new();
    // GDBus dispatches calls and name callbacks to the context that is the thread's default at
    // registration, so this must precede serve() and the name request.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) {
      failed_ = true;
      g_main_context_pop_thread_default(ctx);
      return;
    }
    // Objects come before the name, so a client that sees the name appear finds them registered.
    serve(bus_);
    g_bus_own_name_on_connection(
        bus_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<BusService*>(data)->owned_ = true; },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<BusService*>(data)->failed_ = true;
        },
        this, nullptr);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx);
  });
  return wait_until([this] { return owned_.load() || failed_.load(); }, 5000) && owned_;
}

BusService::~BusService() {
  if (loop_ != nullptr) g_main_loop_quit(loop_);
  // Joined before bus_ is closed, because the thread uses that connection until its loop returns.
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

}  // namespace velmora::shell::e2e
