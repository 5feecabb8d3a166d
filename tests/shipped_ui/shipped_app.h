// The shipped launcher and application as a person meets them: `kelbo` with the real libapp.so
// on a private X server and session bus, talking to a stand-in daemon at the daemon's own
// socket path (a private mount namespace puts it there), with a widget probe loaded so that a
// test can read what the windows hold. Pointer and keyboard input goes through the X server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/tunnel_client/testing/fake_daemon.h"
#include "tests/ui/app_probe.h"
#include "tests/ui/x_session.h"

namespace kelbo::uitest {

class ShippedApp {
 public:
  // `preferences`: the content of the app's preference file before the first start, or none
  // for a first start.
  explicit ShippedApp(const std::optional<std::string>& preferences);
  ~ShippedApp();

  // `env`: more of the process environment (the device's languages, for example).
  void Start(const Env& env = {});
  // Closes the window the way the window manager would and waits for the process to end.
  void Quit();

  Screen& screen() { return *screen_; }
  tunnel_client::testing::FakeDaemon& daemon() { return daemon_; }
  Window window() const { return window_; }
  const std::filesystem::path& home() const { return home_; }

  WidgetJson Windows() { return ProbeWindows(probe_); }
  // The main loop's heartbeat: the windows as the probe reads them on that loop, or none when
  // it does not answer within `timeout`.
  std::optional<WidgetJson> WindowsWithin(std::chrono::milliseconds timeout) {
    return ProbeWindowsWithin(probe_, timeout);
  }
  // The launcher's exit status once it has ended (128 + signal when killed), else none.
  std::optional<int> Exited();
  // What the application handed to the desktop's opener (addresses, folders), one a line: a
  // stand-in takes them, so that no browser or other program starts.
  std::string Opened() const;
  // The window's stack of pages: the probe's node of the router's view.
  std::string Log() const;
  std::string LauncherOutput() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);

  // Waits until `find` gives a widget that is on screen, then clicks its middle.
  const WidgetJson* WaitForShown(const std::function<bool(const WidgetJson&)>& match,
                                 std::chrono::milliseconds timeout, WidgetJson& tree);
  bool ClickShown(const std::function<bool(const WidgetJson&)>& match,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A screenshot in the artefacts folder.
  void Capture(const std::string& name);

  // The widget inside the window that has the keyboard focus, if any.
  std::optional<WidgetJson> Focused();
  // The focus ring drawn along the edges of `control`, seen on screen: sampled around the
  // middle of each side, where a ring of any corner radius runs. None out of the window.
  bool FocusRingShows(const WidgetJson& control);
  // Clicks the VPN tab's connect button, the largest control of the tab; false when it is not
  // the one such control shown.
  bool ClickConnectButton();
  // Connects with that button: the stand-in daemon takes the dial and reports the tunnel up.
  // False when the button or the dial was not there.
  bool Connect();

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path probe_;
  std::filesystem::path launcher_;
  VirtualDisplay display_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Screen> screen_;
  tunnel_client::testing::FakeDaemon daemon_;
  std::unique_ptr<Process> app_;
  Window window_ = 0;
};

// Matchers over probe nodes.
std::function<bool(const WidgetJson&)> HasText(const std::string& text);
std::function<bool(const WidgetJson&)> HasName(const std::string& name);
std::function<bool(const WidgetJson&)> HasType(const std::string& type);
// The control (the innermost event box) that shows `text`.
std::function<bool(const WidgetJson&)> ControlWithText(const std::string& text);

// The text of message `key` in the catalog of language `code` ("en", "ar").
std::string CatalogText(const std::string& code, const std::string& key);

// The time now as the daemon's notices carry it: seconds since 1970.
std::int64_t UnixNow();

// The router's stack view: the first stack in the window; each child is one page, the
// bottom page first.
std::vector<const WidgetJson*> StackPages(const WidgetJson& windows);

}  // namespace kelbo::uitest
