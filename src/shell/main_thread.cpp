/*
 * Moves each task to the heap, where GLib holds it until the destroy notify deletes it after its
 * single run. run_on_main may run the task before it returns; the post functions go through a
 * source attached to the default context.
 */
#include "src/shell/main_thread.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace velmora::shell {

void run_on_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void post_to_main(std::function<void()> task) {
  post_to_main_after(0, std::move(task));
}

void post_to_main_after(std::int64_t delay_us, std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  // Rounds up so that a task is not run early: 1 µs gives 1 ms, 1001 µs gives 2 ms. Zero or less
  // gives 0, an idle source.
  const auto ms = static_cast<guint>((std::max<std::int64_t>(delay_us, 0) + 999) / 1000);
  GSource* source = ms == 0 ? g_idle_source_new() : g_timeout_source_new(ms);
  // Idle sources start with a lower priority than timeouts; this makes them equal.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace velmora::shell
