#pragma once
// Opening the display for the window. Where the system renders OpenGL in software (no GPU render
// node), GDK is started without its GL: WebKitGTK does not draw through GDK's GL there, and GDK's
// GLX set-up would only give every window of the program a GLX visual with a colormap of its own
// instead of the X server's default, under which the file choosers stayed black.

namespace velmora::shell {

struct GtkStart {
  bool started = false;
  bool without_gl = false;  // GDK's GL was left off
};

// gtk_init_check under the application's identifier (the Wayland app_id and both halves of the X11
// WM_CLASS, which the desktop matches against the desktop entry of that name), with GDK's GL left
// off when no render node is there (and GDK_GL does not say otherwise); the environment of the
// children stays as it was.
GtkStart start_gtk(int* argc, char*** argv, const char* identifier);

}  // namespace velmora::shell
