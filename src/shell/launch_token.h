#pragma once
// The application on the session bus, carrying the launcher's activation token from a second start
// to the running one: the desktop raises a window over others only for a token it handed out.

#include <gio/gio.h>

#include <string>

namespace velmora::shell {

// A GApplication with `identifier` that, when activated from another process, sends that process's
// token along (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11) and, in the process
// activated, keeps the token it was sent for take_launch_token.
GApplication* new_application_with_launch_token(const char* identifier);

// The token sent with the activation being handled (empty when the launcher gave none); given
// once.
std::string take_launch_token(GApplication* app);

}  // namespace velmora::shell
