// A person at the display: what they can read on screen and where (through the accessibility
// bus, as a screen reader reads it) and a real pointer (the X server's XTest extension).
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelbo::e2e {

struct Spot {
  std::string role;
  std::string text;  // the accessible name
  int x = 0, y = 0, width = 0, height = 0;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

class DesktopUser {
 public:
  // `display`: the X display the application shows on; `bus`: the session bus it uses, where
  // the accessibility bus launcher runs. The accessibility library connects once per process:
  // one user, display and bus per process.
  DesktopUser(const std::string& display, const std::string& bus);
  ~DesktopUser();
  DesktopUser(const DesktopUser&) = delete;
  DesktopUser& operator=(const DesktopUser&) = delete;

  // Everything of the application's windows that shows inside them now, in tree order.
  std::vector<Spot> Visible();
  // The first visible element named `text`.
  std::optional<Spot> Find(const std::string& text);
  std::optional<Spot> WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  // A press and release of the first button at (x, y) of the screen, after moving there.
  void Click(int x, int y);
  // Waits for `text` and clicks its middle; false when it never showed.
  bool ClickText(const std::string& text, std::chrono::milliseconds timeout);

 private:
  ::Display* display_ = nullptr;
};

}  // namespace kelbo::e2e
