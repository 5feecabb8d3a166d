/*
 * Reads the screen through AT-SPI and acts on it through XTest. Each look walks the accessibility
 * tree afresh, from the desktop through applications and windows down to their elements, and
 * copies what shows into plain Spot values, so no library object outlives the walk. Searching,
 * waiting and clicking by text all rest on that walk; a click then goes to the X server as pointer
 * events at the coordinates it found. Both sides must therefore mean the same display.
 */
#include "tests/e2e/desktop_user.h"

#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>
#include <stdlib.h>

#include <stdexcept>
#include <thread>

namespace kelbo::e2e {

using namespace std::chrono_literals;

namespace {

// Screen edges of a window; x1 and y1 are position plus size.
struct Bounds {
  int x0, y0, x1, y1;
};

// Copies a string the caller owns and frees it; null becomes "".
std::string Take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// An element whose states cannot be read counts as not showing.
bool Showing(AtspiAccessible* a) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  if (!states) return false;
  const bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  g_object_unref(states);
  return showing;
}

// Empty when the element has no component interface or its extents cannot be read. A role or name
// that fails to read becomes "" instead.
std::optional<Spot> SpotOf(AtspiAccessible* a) {
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (!c) return std::nullopt;
  GError* error = nullptr;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(c);
  if (!r) {
    g_clear_error(&error);
    return std::nullopt;
  }
  Spot s;
  s.role = Take(atspi_accessible_get_role_name(a, nullptr));
  s.text = Take(atspi_accessible_get_name(a, nullptr));
  s.x = r->x;
  s.y = r->y;
  s.width = r->width;
  s.height = r->height;
  g_free(r);
  return s;
}

// Elements scrolled or paged out of the window still report places: only what lies inside
// the window's bounds is on screen.
void Walk(AtspiAccessible* a, const Bounds& b, int depth, std::vector<Spot>& out) {
  // An element that isn't showing hides its whole subtree. One that fails the bounds test below is
  // only left out itself: its children are still visited.
  if (depth > 60 || !Showing(a)) return;
  if (auto s = SpotOf(a)) {
    // The element must fit entirely: in a window spanning x 100 to 500, one at x 460 and 50 wide
    // ends at 510 and is dropped.
    if (s->width > 1 && s->height > 1 && s->x >= b.x0 && s->y >= b.y0 && s->x + s->width <= b.x1 &&
        s->y + s->height <= b.y1) {
      out.push_back(*s);
    }
  }
  const int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!child) continue;
    Walk(child, b, depth + 1, out);
    g_object_unref(child);
  }
}

}  // namespace

DesktopUser::DesktopUser(const std::string& display, const std::string& bus) {
  // The accessibility bus is found through the session bus of the application.
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  // The environment must be set before this, as the library looks up its bus there.
  atspi_init();
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open display " + display);
  int event, error, major, minor;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor))
    throw std::runtime_error("the X server has no XTest");
}

DesktopUser::~DesktopUser() {
  if (display_) XCloseDisplay(display_);
}

std::vector<Spot> DesktopUser::Visible() {
  std::vector<Spot> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    const int windows = atspi_accessible_get_child_count(app, nullptr);
    for (int j = 0; j < windows; ++j) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
      if (!w) continue;
      // The window is walked with its own rectangle as bounds, so it passes the test itself and
      // precedes its contents in the list.
      if (auto s = SpotOf(w)) Walk(w, {s->x, s->y, s->x + s->width, s->y + s->height}, 0, out);
      g_object_unref(w);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

std::optional<Spot> DesktopUser::Find(const std::string& text) {
  for (const auto& s : Visible()) {
    if (s.text == text) return s;
  }
  return std::nullopt;
}

std::optional<Spot> DesktopUser::WaitFor(const std::string& text,
                                         std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, even with a zero timeout; a slow walk or the last pause can overrun the
  // deadline.
  do {
    if (auto s = Find(text)) return s;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

void DesktopUser::Click(int x, int y) {
  // A person's click takes a moment between moving there, pressing and letting go.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  // Without a sync the event could wait in Xlib's buffer through the sleep, and the pause would be
  // lost.
  XSync(display_, False);
  std::this_thread::sleep_for(60ms);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XSync(display_, False);
  std::this_thread::sleep_for(80ms);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

bool DesktopUser::ClickText(const std::string& text, std::chrono::milliseconds timeout) {
  auto s = WaitFor(text, timeout);
  if (!s) return false;
  Click(s->cx(), s->cy());
  return true;
}

}  // namespace kelbo::e2e
