/*
 * Plays the desktop portal's colour-scheme setting on a D-Bus connection. start() hands serve() to
 * the bus service; serve() registers the object, and on_call() then takes its method calls. A call
 * is answered at once with the current scheme or, for kSlow, queued under mu_ until answer_held()
 * or the destructor replies. switch_to() changes the scheme and broadcasts it.
 */
#include "src/shell/portal_stand_in.h"

#include "src/shell/window_e2e_harness.h"

namespace velmora::shell::e2e {
namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

// The part of the portal's interface that the program uses (ReadOne left out for the older kind).
std::string interface_xml(bool read_one) {
  // This name must stay equal to kInterface, under which switch_to() emits the signal.
  std::string xml = "<node><interface name='org.freedesktop.portal.Settings'>";
  xml +=
      "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='v' direction='out'/></method>";
  if (read_one)
    xml +=
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>";
  xml +=
      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";
  return xml;
}

// The answer of Read or ReadOne: Read wraps the value in a variant of its own, inside the reply's.
void answer(GDBusMethodInvocation* call, guint32 scheme) {
  GVariant* value = g_variant_new_uint32(scheme);
  // With scheme 1, Read replies (<<uint32 1>>) and ReadOne (<uint32 1>).
  if (g_strcmp0(g_dbus_method_invocation_get_method_name(call), "Read") == 0)
    value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
}

}  // namespace

bool PortalStandIn::start(const std::string& address, Kind kind, guint32 scheme) {
  // Set before the service starts, because serve() reads the kind to choose the interface it
  // registers.
  kind_ = kind;
  scheme_ = scheme;
  return service_.start(address, "org.freedesktop.portal.Desktop",
                        [this](GDBusConnection* bus) { serve(bus); });
}

PortalStandIn::~PortalStandIn() {
  answer_held();
}

void PortalStandIn::answer_held() {
  std::lock_guard lock(mu_);
  for (auto [call, scheme] : held_) answer(call, scheme);
  // Replying hands each invocation over to GLib, so the pointers must not be used again. Calls
  // that a kSlow portal gets later are held anew.
  held_.clear();
}

void PortalStandIn::switch_to(guint32 scheme) {
  // Stored before the signal goes out, so a client that reads again on hearing it gets the new
  // value.
  scheme_ = scheme;
  g_dbus_connection_emit_signal(
      service_.bus(), nullptr, kPath, kInterface, "SettingChanged",
      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)),
      nullptr);
  g_dbus_connection_flush_sync(service_.bus(), nullptr, nullptr);
}

void PortalStandIn::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  auto* self = static_cast<PortalStandIn*>(data);
  const gchar *space = nullptr, *key = nullptr;
  // "&s" borrows the strings from params, so they are not freed here.
  g_variant_get(params, "(&s&s)", &space, &key);
  if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // Counted on arrival, so reads() includes calls still held.
  ++self->reads_;
  if (self->kind_ == Kind::kSlow) {
    std::lock_guard lock(self->mu_);
    // Keeps the scheme of this moment; a later switch_to() does not alter the held answer.
    self->held_.emplace_back(call, self->scheme_);
    return;
  }
  answer(call, self->scheme_);
}

void PortalStandIn::serve(GDBusConnection* bus) {
  GDBusNodeInfo* info =
      g_dbus_node_info_new_for_xml(interface_xml(kind_ != Kind::kReadOnly).c_str(), nullptr);
  static const GDBusInterfaceVTable vtable = {
      &PortalStandIn::on_call,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer data) {
        // The version property agrees with the methods offered: 1 without ReadOne, 2 with it.
        return g_variant_new_uint32(static_cast<PortalStandIn*>(data)->kind_ == Kind::kReadOnly ? 1 : 2);
      },
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(info);
}

}  // namespace velmora::shell::e2e
