/*
 * Decides whether this process is the one running instance or hands over to another and ends.
 * claim tries the session bus first and falls back to a local socket when there is no bus
 * connection. In the first instance the guard owns a State that holds either the registered
 * application or the socket server, and later launches reach the same callback through either.
 * Where neither way works, the process runs as primary with an empty State.
 */
#include "src/shell/instance_guard.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "core/log/log.h"
#include "core/platform/single_instance.h"
#include "src/shell/launch_token.h"

namespace velmora::shell {
namespace {

constexpr std::string_view kLogTarget = "velmora::shell::single_instance";
constexpr int kHandoverTimeoutMs = 10000;
constexpr std::string_view kHandedOverText = "Velmora is already running; its window was brought forward";

std::string current_dir() {
  gchar* cwd = g_get_current_dir();
  std::string out = cwd;
  g_free(cwd);
  return out;
}

}  // namespace

// What the primary instance keeps alive while it runs. At most one of `app` and `server` is set;
// both stay null when single instance is off.
struct InstanceGuard::State {
  using OnSecond = std::function<void(std::vector<std::string>, std::string, std::string)>;
  // Shared with hand-overs still on their way to the main loop.
  std::shared_ptr<OnSecond> on_second;
  GApplication* app = nullptr;
  std::unique_ptr<single_instance::HandoverServer> server;

  ~State() {
    server.reset();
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

// The connection belongs to the application, so it is borrowed and must not be unreferenced by the
// caller.
GDBusConnection* InstanceGuard::bus() const {
  return state_->app != nullptr ? g_application_get_dbus_connection(state_->app) : nullptr;
}

// `guard` is set on every path that answers kPrimary and left untouched on kHandedOver. What the
// callback receives depends on the way in: over the bus an empty argument list and folder plus the
// launch token, over the socket the arguments and folder with an empty token.
InstanceGuard::Outcome InstanceGuard::claim(
    const std::string& identifier, std::vector<std::string> args,
    std::function<void(std::vector<std::string>, std::string, std::string)> on_second_instance,
    std::unique_ptr<InstanceGuard>& guard) {
  auto state = std::make_unique<State>();
  state->on_second = std::make_shared<State::OnSecond>(std::move(on_second_instance));

  // The session bus first.
  GApplication* app = new_application_with_launch_token(identifier.c_str());
  GError* error = nullptr;
  // Registration succeeds for a later launch as well, so is_remote below tells the two apart. An
  // application registered without a bus connection also falls through to the socket, and `error`
  // may then be null.
  if (g_application_register(app, nullptr, &error) && g_application_get_dbus_connection(app) != nullptr) {
    if (g_application_get_is_remote(app)) {
      // Activation is how the running process learns of us; the arguments are not used there.
      g_application_activate(app);
      // Activation is only queued for sending, and this process ends soon, so it is flushed out
      // before the application is released.
      if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(app);
      std::fprintf(stderr, "%s\n", std::string(kHandedOverText).c_str());
      return Outcome::kHandedOver;
    }
    // The handler gets a plain pointer to the State. Moving the unique_ptr into the guard below
    // does not move the State itself, so the pointer stays good.
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* self, gpointer data) {
                       auto* s = static_cast<State*>(data);
                       (*s->on_second)({}, {}, take_launch_token(self));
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
  // The application was never stored in the State, so it is released here and bus() answers
  // nullptr from now on.
  g_object_unref(app);

  // No bus: the local socket in the runtime folder.
  auto dir = single_instance::runtime_dir();
  if (!dir) {
    std::fprintf(stderr,
                 "Velmora: no session bus and no private runtime folder (%s); single instance is off\n",
                 dir.error().c_str());
    guard.reset(new InstanceGuard(std::move(state)));
    return Outcome::kPrimary;
  }
  if (!dir->passed_over.empty()) {
    std::fprintf(stderr, "Velmora: XDG_RUNTIME_DIR not used (%s); using %s\n", dir->passed_over.c_str(),
                 dir->path.c_str());
  }
  std::string path = single_instance::socket_path(dir->path, identifier);
  auto claimed = single_instance::try_listen(path);
  if (!claimed) {
    std::fprintf(stderr, "Velmora: single instance is off: %s\n", claimed.error().c_str());
    guard.reset(new InstanceGuard(std::move(state)));
    return Outcome::kPrimary;
  }
  // try_listen has three results: an error, handled above; an empty value, meaning another
  // instance already listens; or a listener that makes this process the first.
  if (!claimed->has_value()) {
    auto sent = single_instance::send_handover(path, {current_dir(), std::move(args)}, kHandoverTimeoutMs);
    if (sent) {
      std::fprintf(stderr, "%s\n", std::string(kHandedOverText).c_str());
    } else {
      std::fprintf(stderr, "Velmora is already running, but it could not be reached at %s: %s\n",
                   path.c_str(), sent.error().c_str());
    }
    // A failed hand-over ends here too, so an instance that does not answer never leads to a
    // second window.
    return Outcome::kHandedOver;
  }
  // Read off the main loop; only a complete hand-over is passed to it.
  auto server = single_instance::HandoverServer::start(
      std::move(**claimed), [on_second = state->on_second](single_instance::Handover handover) {
        struct Delivery {
          std::shared_ptr<State::OnSecond> on_second;
          single_instance::Handover handover;
        };
        // The null context is GLib's default one, which the main loop runs. The call is made once,
        // and the last function frees the Delivery afterwards, even if it is dropped without
        // having run.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
              auto* d = static_cast<Delivery*>(data);
              (*d->on_second)(std::move(d->handover.args), std::move(d->handover.cwd), {});
              return G_SOURCE_REMOVE;
            },
            new Delivery{on_second, std::move(handover)},
            +[](gpointer data) { delete static_cast<Delivery*>(data); });
      });
  // Without a server this process still starts as primary, but later launches cannot hand over to
  // it.
  if (!server) {
    std::fprintf(stderr, "Velmora: single instance is off: %s\n", server.error().c_str());
  } else {
    state->server = std::move(*server);
  }
  guard.reset(new InstanceGuard(std::move(state)));
  return Outcome::kPrimary;
}

}  // namespace velmora::shell
