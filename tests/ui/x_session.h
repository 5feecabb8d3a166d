// A private desktop session for UI tests and benchmarks: a virtual X server, a private session
// bus, an unlocked keyring, the launcher bundle, and what a user can see of windows on screen.
// Everything started here is stopped by its destructor.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelbo::uitest {

using Env = std::map<std::string, std::string>;

// A child process; killed (SIGKILL) and reaped when still running at destruction.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Env& env,
          const std::filesystem::path& output = "/dev/null", int extra_fd = -1,
          const std::string& stdin_text = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or none when still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Terminate();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelbo-ui");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Xvfb on a display number it picks itself, with a screen of width x height pixels (room for a
// window at scale 2 needs a larger one than the default).
class VirtualDisplay {
 public:
  explicit VirtualDisplay(int width = 1280, int height = 1024);
  std::string name() const { return ":" + std::to_string(number_); }
  // The server process, for benchmarks that count the rendering it does for its clients.
  pid_t pid() const { return server_ ? server_->pid() : -1; }

 private:
  int number_ = -1;
  std::optional<Process> server_;
};

// A session bus of our own that activates no services: nothing answers unless a test starts it.
// Names in `refused_names` cannot be owned on it.
class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& dir,
                      const std::vector<std::string>& refused_names = {});
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::optional<Process> daemon_;
};

// gnome-keyring's Secret Service on `bus`, with a login keyring unlocked by `password`.
class Keyring {
 public:
  Keyring(const SessionBus& bus, const std::filesystem::path& home, const std::string& password);

 private:
  std::optional<Process> daemon_;
};

// A copy of the launcher bundle whose lib/libapp.so is `app_library`.
std::filesystem::path MakeBundle(const std::filesystem::path& dir,
                                 const std::filesystem::path& app_library);

// What a user sees on the X display, through our own client connection.
class Screen {
 public:
  explicit Screen(const std::string& display);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  ::Display* display() const { return display_; }

  // Viewable top-level windows of the process `pid`.
  std::vector<Window> WindowsOf(pid_t pid);
  // Waits for exactly the first viewable window of `pid`.
  std::optional<Window> WaitForWindow(pid_t pid, std::chrono::milliseconds timeout);

  struct Geometry {
    int x, y, width, height;
  };
  Geometry GeometryOf(Window w);
  std::string NameOf(Window w);
  // Minimum size from WM_NORMAL_HINTS, when the program gave one.
  std::optional<std::pair<int, int>> MinimumSizeOf(Window w);
  // True when the window asks the window manager for no decorations (it draws its own title bar).
  bool DrawsOwnTitleBar(Window w);
  // Position of `w` among the root's children, bottom first.
  int StackingIndex(Window w);

  // Publishes a window manager on the root window the way window managers do; a null name
  // publishes one that gives no name. Removed by RemoveWindowManager or at destruction.
  void PublishWindowManager(const char* name);
  void RemoveWindowManager();

  // A plain mapped window (an "other application").
  Window OpenCoverWindow(const Geometry& g);

  // The window's pixels as they are on screen; writes a PNG when `png` is set.
  struct Pixel {
    int r, g, b;
  };
  std::optional<Pixel> PixelAt(Window w, int x, int y);
  bool SaveScreenshot(Window w, const std::filesystem::path& png);

  // A person's input through the X server's test extension (XTest), as from a real pointer
  // and keyboard: the events reach whichever window is under the pointer or has the focus.
  void MovePointer(int root_x, int root_y);
  void Click(int root_x, int root_y, unsigned button = 1);
  // One key with modifiers held (keysyms, for example XK_Shift_L), pressed and released.
  void PressKey(unsigned long keysym, const std::vector<unsigned long>& modifiers = {});
  // Text of printable ASCII characters, key by key.
  void Type(const std::string& text);
  // Text in any script (UTF-8), character by character: a spare key is given the character's
  // keysym for its press, as input tools on X do.
  void TypeText(const std::string& utf8);
  // One pointer button held down or let go where the pointer is (a drag between the two).
  void PressButton(unsigned button);
  void ReleaseButton(unsigned button);

 private:
  ::Display* display_ = nullptr;
  Window wm_check_ = 0;
  KeyCode spare_key_ = 0;
  std::vector<Window> own_windows_;
};

// Polls `condition` every few milliseconds until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string ReadFile(const std::filesystem::path& path);

}  // namespace kelbo::uitest
