#pragma once
// The application on the session bus, carrying the launcher's activation token from a second start
// to the running one: the desktop raises a window over others only for a token it handed out.

#include <gio/gio.h>

#include <string>

namespace velmora::shell {

// Keeps this process's token from the environment, which GTK's start reads and removes; to be
// called before it.
void keep_launch_token();

// A GApplication with `identifier` that, when activated from another process, sends that process's
// token along (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11, as kept by
// keep_launch_token) and, in the process
// activated, keeps the token it was sent for take_launch_token.
GApplication* new_application_with_launch_token(const char* identifier);

// The token sent with the activation being handled (empty when the launcher gave none); given
// once.
std::string take_launch_token(GApplication* app);

}  // namespace velmora::shell
