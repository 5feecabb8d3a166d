/*
 * Starts helper programs in process groups of their own, learns from them when they are ready, and
 * then watches and drives windows over a separate Xlib connection. The X server and the bus report
 * a line through a pipe on descriptor 3, while the keyring is probed over the bus until its name
 * has an owner. A display must therefore exist before a Screen connects to it, and a bus before a
 * Keyring. Process remembers the exit status once the child is reaped, and that status decides
 * whether destruction still has to signal anything. Xlib queues requests, so the methods that
 * change or send something finish with XSync, which returns after the server has handled them.
 */
#include "tests/ui/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelbo::uitest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads one line that a child writes to the pipe (a display number, a bus address).
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // With a blocking read, a child that stays silent would hold the loop past its deadline.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    } else if (n == 0) {
      // End of file means that no write end is left open, for example because the child exited.
      // Callers take an empty line as a failed start.
      return line;
    } else {
      // Usually there is just no data yet. Other read errors are retried in the same way until the
      // deadline.
      std::this_thread::sleep_for(5ms);
    }
  }
  // On timeout, whatever arrived without its newline is returned.
  return line;
}

// Owns both descriptors; -1 marks an end that is already closed, so the destructor skips it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of the programs that are started. A child gets an end
    // through dup2, whose copy does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // Call this after the child has started. While this process holds a write end, the death of the
  // child gives no end of file and ReadLine waits out its whole timeout.
  void CloseWrite() {
    close(w);
    w = -1;
  }
};

// The child's fd for -displayfd / --print-address.
constexpr int kChildReportFd = 3;

}  // namespace

// The child gets exactly the variables in `env` and inherits none from the test. `argv` needs at
// least the program name, since its first element is what gets started.
Process::Process(const std::vector<std::string>& argv, const Env& env, const fs::path& output,
                 int extra_fd, const std::string& stdin_text) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken in a second loop, once the vector has stopped growing: a push_back that
  // reallocates moves the strings and would leave earlier pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The spawn call wants writable char pointers, so it gets a copy of the constant arguments.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // Both ends close when the constructor returns, so the child reads `stdin_text` and then end of
  // file, or end of file straight away when there is no text.
  Pipe in;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries out these actions in the order they are added.
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Descriptor 2 copies 1, so this has to follow the open. Output and errors then share one file
  // in the order they are written.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, kChildReportFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that stopping it stops what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid. Terminate depends on that when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The spawn call returns its error number instead of setting errno. Throwing here means the
  // destructor does not run, and there is no child to stop.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
  // This process still holds the read end, so a child that has already exited cannot cause SIGPIPE
  // here.
  if (!stdin_text.empty()) {
    (void)!write(in.w, stdin_text.data(), stdin_text.size());
  }
}

Process::~Process() {
  // With a known status the child has been reaped and its pid may belong to another process, so no
  // signal is sent.
  if (!status_) Terminate();
}

// Polls without blocking. Even a zero timeout checks once, and a status found earlier is returned
// at once, because a reaped child cannot be waited for again.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Asks politely first, then forces. Together the two waits can take about seven seconds.
void Process::Terminate() {
  // The guard matters because the pid is negated below: -1 would become process 1, and 0 would
  // signal the test's own group.
  if (status_ || pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (!Wait(2s)) {
    kill(-pid_, SIGKILL);
    Wait(5s);
  }
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which
  // afterwards holds the real path.
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error-code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The server picks a free display number itself, so parallel tests do not compete for one. If it
// writes "99", name() gives ":99". The screen argument for the default size is "1280x1024x24".
VirtualDisplay::VirtualDisplay(int width, int height) {
  Pipe report;
  server_.emplace(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(kChildReportFd), "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24",
                               "-nolisten", "tcp", "-noreset"},
      Env{{"PATH", "/usr/bin:/bin"}}, "/dev/null", report.w);
  report.CloseWrite();
  // The number is written once the server accepts connections, so this read is also the wait for
  // readiness.
  const std::string line = ReadLine(report.r, 10s);
  if (line.empty()) throw std::runtime_error("Xvfb did not start");
  number_ = std::stoi(line);
}

SessionBus::SessionBus(const fs::path& dir, const std::vector<std::string>& refused_names) {
  const fs::path config = dir / "session-bus.conf";
  std::string refusals;
  // Each name becomes one deny rule. They are placed after the general allow because the last
  // matching rule of a bus policy wins.
  for (const auto& name : refused_names) refusals += "<deny own=\"" + name + "\"/>";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it. The configuration lists no service directory, which leaves the bus
  // nothing to activate.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                           "<listen>unix:dir="
                        << dir.string()
                        << "</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                        << refusals << "</policy></busconfig>\n";
  Pipe report;
  daemon_.emplace(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                               "--print-address=" + std::to_string(kChildReportFd)},
      Env{{"PATH", "/usr/bin:/bin"}}, "/dev/null", report.w);
  report.CloseWrite();
  // The daemon chooses the socket name inside `dir`, so clients can learn the address only from
  // this line.
  address_ = ReadLine(report.r, 10s);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

// The password travels through standard input, which --unlock reads up to its end. Everything the
// daemon stores or logs stays under `home`.
Keyring::Keyring(const SessionBus& bus, const fs::path& home, const std::string& password) {
  fs::create_directories(home / "run");
  // Replaces the mode with 0700, since a runtime directory is meant to be accessible to its owner
  // alone.
  fs::permissions(home / "run", fs::perms::owner_all);
  fs::create_directories(home / "data");
  daemon_.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                                           "--components=secrets"},
                  Env{{"PATH", "/usr/bin:/bin"},
                      {"HOME", home.string()},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"XDG_RUNTIME_DIR", (home / "run").string()},
                      {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                  home / "keyring.log", -1, password);
  // Ready once it owns the Secret Service name on the bus.
  const bool ready = WaitFor(
      [&] {
        // While nobody owns the name, the bus answers with an error and dbus-send exits with a
        // non-zero status.
        Process probe({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                       "string:org.freedesktop.secrets"},
                      Env{{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        // A probe still running after five seconds has no status, which compares unequal to 0. It
        // counts as not ready and is stopped as it leaves scope.
        return probe.Wait(5s) == 0;
      },
      10s);
  if (!ready) throw std::runtime_error("gnome-keyring did not come up");
}

// Works once per `dir`: copying the launcher or making a link throws when the target already
// exists.
fs::path MakeBundle(const fs::path& dir, const fs::path& app_library) {
  const fs::path source = KELBO_TEST_BUNDLE_DIR;
  const fs::path bundle = dir / "bundle";
  fs::create_directories(bundle / "lib");
  fs::create_directories(bundle / "data/assets");
  // A copy, not a link: the launcher finds its libraries beside its own real path.
  fs::copy_file(source / "kelbo", bundle / "kelbo");
  for (const auto& entry : fs::directory_iterator(source / "lib")) {
    // Its place is taken by `app_library` below, and a link already there would make that call
    // fail.
    if (entry.path().filename() == "libapp.so") continue;
    fs::create_symlink(entry.path(), bundle / "lib" / entry.path().filename());
  }
  // The link stores the path as given, so a relative `app_library` would be resolved from
  // bundle/lib and not from the working directory.
  fs::create_symlink(app_library, bundle / "lib/libapp.so");
  return bundle / "kelbo";
}

namespace {

// A window the test looks at may go away between two requests (a launcher's window closing as
// it is listed): Xlib's default handler would end the test for it. Such requests fail and the
// caller sees no answer instead.
int TolerateVanishedWindows(::Display*, XErrorEvent* error) {
  // Ignoring the error makes the request that caused it return failure to its caller. BadMatch
  // also comes from reading pixels of a window that is not viewable or outside its area.
  if (error->error_code == BadWindow || error->error_code == BadDrawable ||
      error->error_code == BadMatch) {
    return 0;
  }
  char text[256];
  XGetErrorText(error->display, error->error_code, text, sizeof(text));
  std::fprintf(stderr, "X error: %s (request %d)\n", text, error->request_code);
  return 0;
}

}  // namespace

Screen::Screen(const std::string& display) {
  // The handler belongs to the whole process and not to one connection, so it also replaces one
  // set earlier by other code.
  XSetErrorHandler(&TolerateVanishedWindows);
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
}

// The windows go first, because destroying them needs the connection.
Screen::~Screen() {
  RemoveWindowManager();
  for (Window w : own_windows_) XDestroyWindow(display_, w);
  XCloseDisplay(display_);
}

// Looks only at direct children of the root, so a window that has been reparented into a frame is
// not found. Windows that set no _NET_WM_PID are left out too. The result is in stacking order,
// bottom first.
std::vector<Window> Screen::WindowsOf(pid_t pid) {
  std::vector<Window> out;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  XSync(display_, False);
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) {
    return out;
  }
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    // A window that closed after the listing fails here and is skipped.
    if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable) {
      continue;
    }
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr) {
      // Xlib hands back 32-bit properties as an array of long, which is eight bytes wide on 64-bit
      // Linux, hence the cast.
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        out.push_back(children[i]);
      }
      XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::optional<Window> Screen::WaitForWindow(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<Window> found;
  WaitFor(
      [&] {
        auto ws = WindowsOf(pid);
        // With several windows, this is the lowest in the stack.
        if (!ws.empty()) found = ws.front();
        return found.has_value();
      },
      timeout);
  return found;
}

// Position is relative to the parent, so for a top-level window it is in screen coordinates. A
// window that has vanished gives all zeros.
Screen::Geometry Screen::GeometryOf(Window w) {
  XWindowAttributes attrs{};
  XGetWindowAttributes(display_, w, &attrs);
  return {attrs.x, attrs.y, attrs.width, attrs.height};
}

std::string Screen::NameOf(Window w) {
  char* name = nullptr;
  std::string out;
  // A window without a name gives an empty string. Xlib allocates the name, so it is copied and
  // then freed.
  if (XFetchName(display_, w, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

std::optional<std::pair<int, int>> Screen::MinimumSizeOf(Window w) {
  XSizeHints hints{};
  long supplied = 0;
  // The minimum fields mean something only when PMinSize is among the flags.
  if (!XGetWMNormalHints(display_, w, &hints, &supplied) || !(hints.flags & PMinSize)) {
    return std::nullopt;
  }
  return std::make_pair(hints.min_width, hints.min_height);
}

bool Screen::DrawsOwnTitleBar(Window w) {
  const Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool own = false;
  if (XGetWindowProperty(display_, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &items,
                         &after, &data) == Success &&
      data != nullptr) {
    const auto* v = reinterpret_cast<unsigned long*>(data);
    constexpr unsigned long kDecorationsFlag = 1UL << 1;
    // Element 0 holds flags and element 2 the decorations. Flags 2 with decorations 0 gives true;
    // flags 0 gives false, because the decorations value then does not count.
    own = items >= 3 && (v[0] & kDecorationsFlag) && v[2] == 0;
    XFree(data);
  }
  return own;
}

// A larger index lies higher: among children A, B and `w` the answer is 2. It is -1 when `w` is
// not a direct child of the root or the query fails.
int Screen::StackingIndex(Window w) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  XSync(display_, False);
  int index = -1;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      if (children[i] == w) index = static_cast<int>(i);
    }
    if (children != nullptr) XFree(children);
  }
  return index;
}

void Screen::PublishWindowManager(const char* name) {
  // Removing the previous one first keeps at most one check window alive.
  RemoveWindowManager();
  const Window root = DefaultRootWindow(display_);
  // The window is never mapped; it only carries properties.
  wm_check_ = XCreateSimpleWindow(display_, root, -100, -100, 1, 1, 0, 0, 0);
  const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  // The window names itself as well as being named by the root, which lets clients tell a live
  // window manager from a stale root property.
  XChangeProperty(display_, wm_check_, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&wm_check_), 1);
  if (name != nullptr) {
    const Atom wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, wm_check_, wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name),
                    static_cast<int>(std::strlen(name)));
  }
  // The root property comes last, so a client that finds it can already read the finished check
  // window.
  XChangeProperty(display_, root, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&wm_check_), 1);
  XSync(display_, False);
}

// Does nothing when none is published. The root property is deleted before the window, so that it
// does not point to a destroyed one.
void Screen::RemoveWindowManager() {
  if (wm_check_ == 0) return;
  XDeleteProperty(display_, DefaultRootWindow(display_),
                  XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
  XDestroyWindow(display_, wm_check_);
  wm_check_ = 0;
  XSync(display_, False);
}

// Maps the window on top of the stack. Screen keeps ownership and destroys it at the end.
Window Screen::OpenCoverWindow(const Geometry& g) {
  Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), g.x, g.y,
                                 static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), 0,
                                 0, 0x808080);
  XMapRaised(display_, w);
  XSync(display_, False);
  own_windows_.push_back(w);
  return w;
}

// Coordinates are relative to the window. The shifts expect eight bits per channel with red
// highest, so 0x336699 gives 51, 102, 153. There is no value when the server refuses the read.
std::optional<Screen::Pixel> Screen::PixelAt(Window w, int x, int y) {
  XImage* image = XGetImage(display_, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return Pixel{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
               static_cast<int>(p & 0xff)};
}

bool Screen::SaveScreenshot(Window w, const fs::path& png) {
  const Geometry g = GeometryOf(w);
  XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(g.width),
                            static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.width, g.height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // Cairo may pad its rows, so each row is found by stride and not by width.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < g.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    // The pixel goes over unchanged: RGB24 also keeps red, green and blue in the low 24 bits and
    // ignores the top byte.
    for (int x = 0; x < g.width; ++x) row[x] = static_cast<uint32_t>(XGetPixel(image, x, y));
  }
  // Cairo has to be told about pixels written behind its back before it reads the surface again.
  cairo_surface_mark_dirty(surface);
  fs::create_directories(png.parent_path());
  const bool ok = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  XDestroyImage(image);
  return ok;
}

void Screen::MovePointer(int root_x, int root_y) {
  // Screen -1 stands for the one the pointer is on.
  XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
  XSync(display_, False);
}

void Screen::Click(int root_x, int root_y, unsigned button) {
  MovePointer(root_x, root_y);
  // A person's click takes a moment; a press and release in the same instant can be read as
  // a motion-less tap by some widgets and not by others.
  std::this_thread::sleep_for(30ms);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XSync(display_, False);
  std::this_thread::sleep_for(60ms);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

// Modifiers are released in reverse order, as fingers would: Control and Shift with T gives
// Control, Shift, T down, then T, Shift, Control up.
void Screen::PressKey(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
  // The lookup ignores the shift level: XK_a and XK_A give the same key, so callers must pass
  // Shift themselves.
  auto code = [&](unsigned long sym) { return XKeysymToKeycode(display_, sym); };
  for (unsigned long m : modifiers) XTestFakeKeyEvent(display_, code(m), True, CurrentTime);
  XTestFakeKeyEvent(display_, code(keysym), True, CurrentTime);
  XSync(display_, False);
  std::this_thread::sleep_for(20ms);
  XTestFakeKeyEvent(display_, code(keysym), False, CurrentTime);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
    XTestFakeKeyEvent(display_, code(*m), False, CurrentTime);
  }
  XSync(display_, False);
  std::this_thread::sleep_for(20ms);
}

void Screen::Type(const std::string& text) {
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    KeySym sym = 0;
    switch (c) {
      case '@':
        // Counts on a layout with @ above the 2.
        PressKey(XK_2, {XK_Shift_L});
        continue;
      case '.':
        sym = XK_period;
        break;
      case '-':
        sym = XK_minus;
        break;
      case ' ':
        sym = XK_space;
        break;
      default:
        // Keysyms of ASCII characters equal their codes. A capital such as 'K' becomes 'k' pressed
        // with Shift.
        sym = static_cast<KeySym>(upper ? c - 'A' + 'a' : c);
    }
    if (upper) {
      PressKey(sym, {XK_Shift_L});
    } else {
      PressKey(sym);
    }
  }
}

void Screen::TypeText(const std::string& utf8) {
  // The keyboard is searched once, and later calls reuse the key.
  if (!spare_key_) {
    int lowest = 0, highest = 0, per = 0;
    XDisplayKeycodes(display_, &lowest, &highest);
    KeySym* map =
        XGetKeyboardMapping(display_, static_cast<KeyCode>(lowest), highest - lowest + 1, &per);
    for (int code = highest; code >= lowest && !spare_key_; --code) {
      bool empty = true;
      // Every key has `per` entries in the map. With lowest 8 and per 7, key 10 owns entries 14 to
      // 20, and it is free only if all of them are empty.
      for (int i = 0; i < per; ++i) empty = empty && map[(code - lowest) * per + i] == NoSymbol;
      if (empty) spare_key_ = static_cast<KeyCode>(code);
    }
    XFree(map);
    if (!spare_key_) throw std::runtime_error("no spare key on the X server's keyboard");
  }
  for (std::size_t i = 0; i < utf8.size();) {
    // One UTF-8 sequence.
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte. For é, bytes C3 A9, the mask is 0x1F and leaves 3;
    // the next byte adds 0x29, giving 0xE9.
    unsigned long point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    // The second bound stops at the end of the text when the last sequence is cut short.
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += length;
    // Latin-1 characters are their own keysyms; others carry the Unicode prefix, so U+20AC becomes
    // 0x010020AC.
    KeySym sym = point < 0x100 ? point : 0x01000000 | point;
    // Filling both levels gives the same character whether or not Shift is held.
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(display_, spare_key_, 2, both, 1);
    XSync(display_, False);
    // Clients have to notice the new mapping before the press, or they would read the key by its
    // old meaning. The pause after the release protects this character from the next remapping.
    std::this_thread::sleep_for(10ms);
    XTestFakeKeyEvent(display_, spare_key_, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(10ms);
    XTestFakeKeyEvent(display_, spare_key_, False, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(10ms);
  }
}

// The button stays down on the server until ReleaseButton is called, so calls must come in pairs.
void Screen::PressButton(unsigned button) {
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XSync(display_, False);
}

void Screen::ReleaseButton(unsigned button) {
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

// The condition runs at least once, and once more after the last sleep, so a change close to the
// deadline is still seen. A slow condition can overrun the timeout, as time is checked only
// between calls.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelbo::uitest
