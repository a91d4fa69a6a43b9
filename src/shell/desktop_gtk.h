#pragma once
// The Desktop of window mode: libnotify for notifications, GIO's default handlers for paths and
// links, and the main loop for exit and restart.

#include <functional>
#include <string>

#include "core/platform/desktop.h"

namespace velmora::shell {

// `icon` is the PNG file that notifications show ("" for none); `exit` and `restart` must be safe
// to call from any thread.
Desktop make_gtk_desktop(std::string icon, std::function<void(int code)> exit, std::function<void()> restart);

}  // namespace velmora::shell
