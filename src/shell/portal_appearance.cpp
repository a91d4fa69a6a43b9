#include "src/shell/portal_appearance.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/log/log.h"
#include "src/shell/main_thread.h"

namespace velmora::shell {
namespace {

constexpr std::string_view kLogTarget = "velmora::shell::appearance";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

enum class ColorScheme { kNoPreference, kDark, kLight };

// The scheme in a value of the portal: a uint32 in one variant (ReadOne, SettingChanged) or in
// two (Read, on every portal); nothing for a value of another type.
std::optional<ColorScheme> color_scheme_of(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<ColorScheme> scheme;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 n = g_variant_get_uint32(v);
    // Values the portal may add later count as no preference, as it asks.
    scheme = n == 1 ? ColorScheme::kDark : n == 2 ? ColorScheme::kLight : ColorScheme::kNoPreference;
  }
  g_variant_unref(v);
  return scheme;
}

// The scheme of now, asked with ReadOne, or with Read where the portal is older than ReadOne.
// Blocks; any thread.
std::optional<ColorScheme> read_color_scheme(GDBusConnection* bus) {
  for (const char* method : {"ReadOne", "Read"}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortal, kPortalPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply != nullptr) {
      GVariant* value = g_variant_get_child_value(reply, 0);
      auto scheme = color_scheme_of(value);
      g_variant_unref(value);
      g_variant_unref(reply);
      return scheme;
    }
    const bool older = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    log::write(log::Level::Debug, kLogTarget, std::string("the portal's colour scheme: ") + error->message);
    g_error_free(error);
    if (!older) break;
  }
  return std::nullopt;
}

}  // namespace

struct PortalAppearance::State {
  GDBusConnection* bus = nullptr;
  Told told;
  guint subscription = 0;  // holds a reference to the state until it is given up

  // Main loop only.
  bool changed = false;  // a change has come: an answer read before it is older

  // The first answer, handed over from the thread that asks.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool awaited = false;  // await_first_answer has given up or taken it: a later one goes to the loop
  std::optional<ColorScheme> answer;

  ~State() { g_object_unref(bus); }

  void apply(ColorScheme scheme) {
    if (!told) return;
    told(scheme == ColorScheme::kNoPreference ? std::nullopt
                                              : std::optional<bool>(scheme == ColorScheme::kDark));
  }
};

PortalAppearance::PortalAppearance(std::shared_ptr<State> state) : state_(std::move(state)) {}

PortalAppearance::~PortalAppearance() {
  g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
}

std::unique_ptr<PortalAppearance> PortalAppearance::start(GDBusConnection* bus, Told told) {
  if (bus == nullptr) return nullptr;
  auto shared = std::make_shared<State>();
  shared->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  shared->told = std::move(told);
  // Changes first, so that none falls between the answer and the subscription.
  shared->subscription = g_dbus_connection_signal_subscribe(
      bus, kPortal, kSettings, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
          gpointer data) {
        State& s = **static_cast<std::shared_ptr<State>*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(params, "(&s&sv)", nullptr, &key, &value);
        auto scheme = g_strcmp0(key, kKey) == 0 ? color_scheme_of(value) : std::nullopt;
        g_variant_unref(value);
        if (!scheme) return;
        s.changed = true;
        s.apply(*scheme);
      },
      new std::shared_ptr<State>(shared),
      [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });

  // A portal that has to be started first, or one that hangs, may take the call's whole time-out:
  // the question goes on a thread of its own, and the window waits for it only a moment.
  std::thread([shared] {
    auto scheme = read_color_scheme(shared->bus);
    {
      std::lock_guard lock(shared->mu);
      if (!shared->awaited) {
        shared->answered = true;
        shared->answer = scheme;
        shared->cv.notify_all();
        return;
      }
    }
    if (!scheme) return;
    log::write(log::Level::Debug, kLogTarget, "the portal's colour scheme came after the window was shown");
    post_to_main([shared, scheme] {
      if (!shared->changed) shared->apply(*scheme);
    });
  }).detach();
  return std::unique_ptr<PortalAppearance>(new PortalAppearance(std::move(shared)));
}

void PortalAppearance::await_first_answer(gint64 deadline) {
  State& s = *state_;
  std::optional<ColorScheme> answer;
  {
    std::unique_lock lock(s.mu);
    const gint64 now = g_get_monotonic_time();
    if (deadline > now) {
      s.cv.wait_for(lock, std::chrono::microseconds(deadline - now), [&] { return s.answered; });
    }
    s.awaited = true;
    if (!s.answered) return;
    answer = s.answer;
  }
  if (answer && !s.changed) s.apply(*answer);
}

}  // namespace velmora::shell
