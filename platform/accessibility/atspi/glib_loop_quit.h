#pragma once

#include <glib.h>

namespace quorbel::platform {

// Ends a GLib main loop that runs on `context` from another thread: quit
// from inside the loop, as a quit that came before the loop ran would be
// lost.
inline void quitLoopFromInside(GMainContext* context, GMainLoop* loop) {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer running) {
        g_main_loop_quit(static_cast<GMainLoop*>(running));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(quit, context);
  g_source_unref(quit);
}

}  // namespace quorbel::platform
