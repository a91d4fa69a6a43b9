#include "src/shell/gtk_start.h"

#include <glib.h>
#include <gtk/gtk.h>

#include "src/shell/launch_token.h"

namespace velmora::shell {
namespace {

// A GPU that Mesa can render on: one of /dev/dri/renderD128 ….
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dir);
  return found;
}

}  // namespace

GtkStart start_gtk(int* argc, char*** argv, const char* identifier) {
  // The app_id and the WM_CLASS instance; unset, they would be the program's file name.
  g_set_prgname(identifier);
  const bool without_gl = g_getenv("GDK_GL") == nullptr && !has_render_node();
  // GDK reads it once, while it starts; the web process and our workers never see it.
  if (without_gl) g_setenv("GDK_GL", "disable", TRUE);
  keep_launch_token();
  const bool started = gtk_init_check(argc, argv);
  // The WM_CLASS class, which GTK's start sets to the capitalised name; read when a window is made.
  if (started) gdk_set_program_class(identifier);
  if (without_gl) g_unsetenv("GDK_GL");
  return {started, without_gl};
}

}  // namespace velmora::shell
