#include "src/shell/instance_guard.h"

#include <gio/gio.h>
#include <unistd.h>

#include <optional>

#include "core/log/log.h"
#include "core/platform/single_instance.h"
#include "src/shell/launch_token.h"

namespace velmora::shell {
namespace {

constexpr std::string_view kLogTarget = "velmora::shell::single_instance";
constexpr int kHandoverTimeoutMs = 10000;

std::string current_dir() {
  gchar* cwd = g_get_current_dir();
  std::string out = cwd;
  g_free(cwd);
  return out;
}

}  // namespace

struct InstanceGuard::State {
  std::function<void(std::vector<std::string>, std::string, std::string)> on_second;
  GApplication* app = nullptr;
  std::optional<single_instance::Listener> listener;
  guint watch = 0;

  ~State() {
    if (watch != 0) g_source_remove(watch);
    if (app != nullptr) {
      // Right before the process ends: what it still owes the bus (the answer to the tray's
      // "Quit" among it) goes out first.
      if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(app);
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceGuard::~InstanceGuard() = default;

GDBusConnection* InstanceGuard::bus() const {
  return state_->app != nullptr ? g_application_get_dbus_connection(state_->app) : nullptr;
}

InstanceGuard::Outcome InstanceGuard::claim(
    const std::string& identifier, std::vector<std::string> args,
    std::function<void(std::vector<std::string>, std::string, std::string)> on_second_instance,
    std::unique_ptr<InstanceGuard>& guard) {
  auto state = std::make_unique<State>();
  state->on_second = std::move(on_second_instance);

  // The session bus first.
  GApplication* app = new_application_with_launch_token(identifier.c_str());
  GError* error = nullptr;
  if (g_application_register(app, nullptr, &error) && g_application_get_dbus_connection(app) != nullptr) {
    if (g_application_get_is_remote(app)) {
      // Activation is how the running process learns of us; the arguments are not used there.
      g_application_activate(app);
      if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(app);
      return Outcome::kHandedOver;
    }
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* self, gpointer data) {
                       auto* s = static_cast<State*>(data);
                       s->on_second({}, {}, take_launch_token(self));
                     }),
                     state.get());
    state->app = app;
    guard.reset(new InstanceGuard(std::move(state)));
    return Outcome::kPrimary;
  }
  if (error != nullptr) {
    log::write(log::Level::Debug, kLogTarget, std::string("session bus unavailable: ") + error->message);
    g_error_free(error);
  }
  g_object_unref(app);

  // No bus: the local socket in the runtime folder.
  auto dir = single_instance::runtime_dir();
  if (!dir) {
    log::write(log::Level::Warn, kLogTarget, "no session bus and no XDG_RUNTIME_DIR; single instance is off");
    guard.reset(new InstanceGuard(std::move(state)));
    return Outcome::kPrimary;
  }
  std::string path = single_instance::socket_path(*dir, identifier);
  auto claimed = single_instance::try_listen(path);
  if (!claimed) {
    log::write(log::Level::Warn, kLogTarget, "single instance is off: " + claimed.error());
    guard.reset(new InstanceGuard(std::move(state)));
    return Outcome::kPrimary;
  }
  if (!claimed->has_value()) {
    auto sent = single_instance::send_handover(path, {current_dir(), std::move(args)}, kHandoverTimeoutMs);
    if (!sent) log::write(log::Level::Warn, kLogTarget, "hand-over failed: " + sent.error());
    return Outcome::kHandedOver;
  }
  state->listener = std::move(**claimed);
  GIOChannel* channel = g_io_channel_unix_new(state->listener->fd());
  state->watch = g_io_add_watch(
      channel, G_IO_IN,
      +[](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        auto got = s->listener->accept_one(2000);
        if (!got) {
          log::write(log::Level::Debug, kLogTarget, "hand-over refused: " + got.error());
        } else if (got->has_value()) {
          s->on_second(std::move((*got)->args), std::move((*got)->cwd), {});
        }
        return G_SOURCE_CONTINUE;
      },
      state.get());
  g_io_channel_unref(channel);
  guard.reset(new InstanceGuard(std::move(state)));
  return Outcome::kPrimary;
}

}  // namespace velmora::shell
