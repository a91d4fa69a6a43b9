/*
 * Carries a launch token between processes in GApplication's platform data. The environment's
 * values are kept in two strings, the add_platform_data hook of the sending process adds them to
 * the message, and the before_emit hook of the receiving one stores the token on the application
 * object until it is taken. keep_launch_token has to come before the activation too, or nothing is
 * sent.
 */
#include "src/shell/launch_token.h"

#include <utility>

namespace velmora::shell {
namespace {

constexpr const char* kTokenKey = "velmora-launch-token";
// The platform data's names for the token, as GTK's applications send them.
constexpr const char* kActivationToken = "activation-token";
constexpr const char* kStartupId = "desktop-startup-id";

GApplicationClass* parent_class = nullptr;
// This process's tokens, as the environment gave them before GTK's start took them out.
std::string kept_activation_token, kept_startup_id;

void add_platform_data(GApplication* app, GVariantBuilder* builder) {
  parent_class->add_platform_data(app, builder);
  for (const auto& [name, token] :
       {std::pair{kActivationToken, &kept_activation_token}, std::pair{kStartupId, &kept_startup_id}}) {
    if (!token->empty()) g_variant_builder_add(builder, "{sv}", name, g_variant_new_string(token->c_str()));
  }
}

void before_emit(GApplication* app, GVariant* platform_data) {
  parent_class->before_emit(app, platform_data);
  const char* token = nullptr;
  // The startup id is looked up only when there is no activation token. "&s" borrows the text from
  // platform_data, hence the copy below.
  if (!g_variant_lookup(platform_data, kActivationToken, "&s", &token))
    g_variant_lookup(platform_data, kStartupId, "&s", &token);
  // With neither name present this stores null, which also clears a token left from an earlier
  // activation.
  g_object_set_data_full(G_OBJECT(app), kTokenKey, g_strdup(token), g_free);
}

GType application_type() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_APPLICATION, "VelmoraApplication", sizeof(GApplicationClass),
      +[](gpointer klass, gpointer) {
        // Both hooks chain up through this pointer, so it is set before they are installed.
        parent_class = G_APPLICATION_CLASS(g_type_class_peek_parent(klass));
        G_APPLICATION_CLASS(klass)->add_platform_data = add_platform_data;
        G_APPLICATION_CLASS(klass)->before_emit = before_emit;
      },
      sizeof(GApplication), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

void keep_launch_token() {
  const char* activation = g_getenv("XDG_ACTIVATION_TOKEN");
  const char* startup = g_getenv("DESKTOP_STARTUP_ID");
  kept_activation_token = activation != nullptr ? activation : "";
  kept_startup_id = startup != nullptr ? startup : "";
}

GApplication* new_application_with_launch_token(const char* identifier) {
  return G_APPLICATION(g_object_new(application_type(), "application-id", identifier, "flags",
                                    G_APPLICATION_DEFAULT_FLAGS, nullptr));
}

std::string take_launch_token(GApplication* app) {
  auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(app), kTokenKey));
  // Copied first, because clearing the data below frees the string through g_free.
  std::string out = token != nullptr ? token : "";
  g_object_set_data(G_OBJECT(app), kTokenKey, nullptr);
  return out;
}

}  // namespace velmora::shell
