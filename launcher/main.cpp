#include <glib.h>

#include "launcher/my_application.h"

int main(int argc, char** argv) {
  // Frosted surfaces read back what was drawn beneath them. With GDK's default X11 rendering
  // the X server draws and every read-back is a round trip to it; rendered in this process and
  // sent once per frame through shared memory, a frame costs a fraction. Wayland always works
  // this way; a rendering mode the user chose is kept.
  g_setenv("GDK_RENDERING", "image", FALSE);
  g_autoptr(MyApplication) app = my_application_new();
  return g_application_run(G_APPLICATION(app), argc, argv);
}
