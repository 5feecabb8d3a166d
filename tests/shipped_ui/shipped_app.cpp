/*
 * Runs the real launcher inside a throwaway world of its own (home, display, session bus, desktop
 * opener, daemon) and drives it with pointer input while reading its widgets through a probe
 * socket. The constructor lays out the folders and the daemon's answers, and Start launches the
 * process and returns once both a window and the probe respond. Anything that looks at the screen
 * or the widgets therefore needs a successful Start first. Widget lookups take a fresh JSON
 * snapshot of the windows, filter it with matcher functions and turn a hit into screen coordinates
 * for a click. Pointers to widgets point into such a snapshot and live only as long as it does.
 */
#include "tests/shipped_ui/shipped_app.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace kelbo::uitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The mount namespace the application runs in: /run holds only the stand-in daemon's socket
// folder, at the path the shipped client dials. Nothing of the host's /run is touched.
constexpr const char* kNamespaceScript =
    "mount -t tmpfs kelbo-ui-run /run && mkdir /run/kelbo && mount --bind \"$1\" /run/kelbo "
    "&& shift && exec \"$@\"";

}  // namespace

ShippedApp::ShippedApp(const std::optional<std::string>& preferences) {
  home_ = dir_.path() / "home";
  const fs::path data = home_ / ".local/share/com.kelbo.app";
  fs::create_directories(data);
  // With no preferences the file is left out altogether, which differs from an empty file: the
  // application then finds no earlier state.
  if (preferences) std::ofstream(data / "preferences.json") << *preferences;
  fs::create_directories(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  probe_ = dir_.path() / "probe.sock";
  // The desktop's opener, in front of the real one. GIO finds no handler of its own: the data
  // folders are the system's without its applications, the configuration folders are empty.
  fs::create_directories(dir_.path() / "bin");
  fs::create_directories(dir_.path() / "xdg-data");
  fs::create_directories(dir_.path() / "xdg-config");
  for (const auto& entry : fs::directory_iterator("/usr/share")) {
    if (entry.path().filename() == "applications") continue;
    fs::create_symlink(entry.path(), dir_.path() / "xdg-data" / entry.path().filename());
  }
  // Each call appends its arguments as one line. The temporary stream closes at the end of the
  // statement, so the script is complete before it becomes executable.
  std::ofstream(dir_.path() / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \""
                                              << (dir_.path() / "opened.log").string() << "\"\n";
  fs::permissions(dir_.path() / "bin/xdg-open", fs::perms::owner_all);
  bus_ = std::make_unique<SessionBus>(dir_.path());
  screen_ = std::make_unique<Screen>(display_.name());
  launcher_ = MakeBundle(dir_.path(), KELBO_REAL_APP);
  // The artwork, so screenshots show what a person sees.
  const fs::path assets = launcher_.parent_path() / "data/assets";
  // The linking throws if the bundle already has an entry of the same name, so the two sets of
  // names must stay apart.
  for (const auto& entry : fs::directory_iterator(KELBO_TEST_ASSETS)) {
    fs::create_symlink(entry.path(), assets / entry.path().filename());
  }

  using Action = tunnel_client::testing::FakeDaemon::Action;
  daemon_.setState({{"phase", "idle"}});
  // Chains name countries by their iso code, and each code used in a chain is also in the country
  // list; keep it so when adding one.
  daemon_.on("catalog", Action::ok(Json{{"version", 7},
                                        {"countries",
                                         {{{"iso", "FR"}, {"cities", {"Paris"}}, {"nodes", 2}},
                                          {{"iso", "DE"}, {"cities", {"Berlin"}}, {"nodes", 2}},
                                          {{"iso", "US"}, {"cities", {"Dallas"}}, {"nodes", 1}},
                                          {{"iso", "JP"}, {"cities", {"Tokyo"}}, {"nodes", 1}}}},
                                        {"chains",
                                         {{{"entry", "FR"}, {"exit", "US"}},
                                          {{"entry", "DE"}, {"exit", "JP"}},
                                          {{"entry", "FR"}, {"exit", "JP"}}}}}));
  // The dial gets no answer by itself; Connect counts it and then reports the new phase.
  daemon_.on("connect", Action::silent());
}

// The process is ended here while the daemon, bus and display members still exist, as members are
// destroyed only after this body.
ShippedApp::~ShippedApp() {
  if (app_) app_->Terminate();
}

void ShippedApp::Start(const Env& extra) {
  // A socket file left by an earlier Start would block a new bind to the same path.
  fs::remove(probe_);
  Env env{{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
          {"XDG_DATA_DIRS", (dir_.path() / "xdg-data").string()},
          {"XDG_CONFIG_DIRS", (dir_.path() / "xdg-config").string()},
          {"DISPLAY", display_.name()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"LANG", "en_US.UTF-8"},
          {"HOME", home_.string()},
          {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
          {"GTK_MODULES", KELBO_WIDGET_PROBE},
          {"KELBO_UI_PROBE", probe_.string()}};
  // Applied last, so a caller's value replaces a default of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  // The script mounts an empty /run before it binds this folder, so neither this path nor the
  // launcher's may lie below /run.
  const fs::path daemonDir = fs::path(daemon_.path()).parent_path();
  // The lone "sh" fills $0, the daemon folder is $1, and after the shift "$@" is just the
  // launcher. Without --fork, unshare executes the shell in its own process and the shell's exec
  // does the same with the launcher, so the pid searched for a window below is the launcher's.
  app_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                               "-c", kNamespaceScript, "sh", daemonDir.string(),
                               launcher_.string()},
      env, dir_.path() / "launcher.log");
  auto window = screen_->WaitForWindow(app_->pid(), 20s);
  if (!window) throw std::runtime_error("no window: " + LauncherOutput());
  window_ = *window;
  // A window can appear before the probe listens, so its first non-empty answer is awaited as
  // well.
  if (!WaitFor([&] { return !Windows().empty(); }, 10s)) {
    throw std::runtime_error("the probe does not answer: " + LauncherOutput());
  }
}

// Dropping the process makes a second call do nothing and lets Start run again on the same home
// folder.
void ShippedApp::Quit() {
  if (!app_) return;
  app_->Terminate();
  app_.reset();
}

// The zero wait makes this a poll. None means still running, but also never started or already
// quit.
std::optional<int> ShippedApp::Exited() {
  if (!app_) return std::nullopt;
  return app_->Wait(std::chrono::milliseconds(0));
}

std::string ShippedApp::Opened() const { return ReadFile(dir_.path() / "opened.log"); }

std::string ShippedApp::Log() const {
  return ReadFile(home_ / ".local/share/com.kelbo.app/kelbo_diag.log");
}

std::string ShippedApp::LauncherOutput() const { return ReadFile(dir_.path() / "launcher.log"); }

// The whole log is searched on each try, so text written before the call counts too.
bool ShippedApp::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
}

// The result points into `tree`, which the caller must keep alive and unchanged while using it;
// null means nothing matched in time.
const WidgetJson* ShippedApp::WaitForShown(const std::function<bool(const WidgetJson&)>& match,
                                           std::chrono::milliseconds timeout, WidgetJson& tree) {
  const WidgetJson* found = nullptr;
  WaitFor(
      [&] {
        tree = Windows();
        if (tree.empty()) return false;
        // On screen: mapped, with a box inside the window (a carousel's other pages are
        // mapped too, beside it).
        const WidgetJson& top = tree.front();
        // With the window at x 100 and 400 wide, the span is 100 to 500. A widget at 450, 50 wide,
        // ends exactly at 500 and passes; a neighbouring page at 500 ends at 900 and is dropped.
        // The bounds come from the first window, even for widgets of another.
        const int left = top["x"].get<int>(), right = left + top["w"].get<int>();
        const int upper = top["y"].get<int>(), lower = upper + top["h"].get<int>();
        auto hits = FindWidgets(tree, [&](const WidgetJson& n) {
          const int x = n["x"].get<int>(), y = n["y"].get<int>();
          return n["shown"].get<bool>() && n["w"].get<int>() > 0 && x >= left &&
                 x + n["w"].get<int>() <= right && y >= upper && y + n["h"].get<int>() <= lower &&
                 match(n);
        });
        found = hits.empty() ? nullptr : hits.front();
        return found != nullptr;
      },
      timeout);
  return found;
}

bool ShippedApp::ClickShown(const std::function<bool(const WidgetJson&)>& match,
                            std::chrono::milliseconds timeout) {
  WidgetJson tree;
  const WidgetJson* w = WaitForShown(match, timeout, tree);
  if (!w) return false;
  const Point p = CentreOf(*w);
  screen_->Click(p.x, p.y);
  return true;
}

void ShippedApp::Capture(const std::string& name) {
  screen_->SaveScreenshot(window_, fs::path(KELBO_TEST_ARTEFACTS) / (name + ".png"));
}

// The comparison is exact, and the text is captured by copy so that the matcher can outlive the
// argument.
std::function<bool(const WidgetJson&)> HasText(const std::string& text) {
  return [text](const WidgetJson& n) { return n["text"].get<std::string>() == text; };
}
std::function<bool(const WidgetJson&)> HasName(const std::string& name) {
  return [name](const WidgetJson& n) { return n["name"].get<std::string>() == name; };
}
std::function<bool(const WidgetJson&)> HasType(const std::string& type) {
  return [type](const WidgetJson& n) { return n["type"].get<std::string>() == type; };
}

std::optional<WidgetJson> ShippedApp::Focused() {
  const WidgetJson tree = Windows();
  for (const auto& window : tree) {
    // Searching from the children leaves out the window's own node, which may report focus itself.
    // The hit is returned as a copy because the snapshot is local.
    auto hits = FindWidgets(window["children"],
                            [](const WidgetJson& n) { return n["hasFocus"].get<bool>(); });
    if (!hits.empty()) return *hits.front();
  }
  return std::nullopt;
}

bool ShippedApp::FocusRingShows(const WidgetJson& control) {
  const int x0 = control["x"].get<int>(), y0 = control["y"].get<int>();
  const int w = control["w"].get<int>(), h = control["h"].get<int>();
  const auto window = screen_->GeometryOf(window_);
  // The X server reads no pixel out of the window.
  if (x0 < 0 || y0 < 0 || x0 + w > window.width || y0 + h > window.height) return false;
  const int depth = 1;
  int samples = 0, ring = 0;
  auto sample = [&](int x, int y) {
    ++samples;
    const auto p = screen_->PixelAt(window_, x, y);
    // Near the ring's blue: red 52 to 130, green 85 to 163, blue above 208. A pixel that can't be
    // read still counts as a sample, so it weighs against the ring.
    if (p && std::abs(p->r - 0x5B) < 40 && std::abs(p->g - 0x7C) < 40 && p->b > 0xD0) ++ring;
  };
  // Five offsets on four sides give 20 samples. For a width of 200 the x offsets from the middle
  // are -10, -5, 0, 5 and 10; at least 10 samples must match.
  for (int i = -2; i <= 2; ++i) {
    const int x = x0 + w / 2 + i * w / 40, y = y0 + h / 2 + i * h / 40;
    sample(x, y0 + depth);
    sample(x, y0 + h - 1 - depth);
    sample(x0 + depth, y);
    sample(x0 + w - 1 - depth, y);
  }
  return ring * 2 >= samples;
}

// Looks at one snapshot without waiting, so the tab must already be showing. The button is told
// apart by shape: a square event box at least 150 wide.
bool ShippedApp::ClickConnectButton() {
  WidgetJson tree = Windows();
  auto buttons = FindWidgets(tree, [](const WidgetJson& n) {
    return n["shown"].get<bool>() && n["type"] == "gtkmm__GtkEventBox" && n["w"] == n["h"] &&
           n["w"].get<int>() >= 150;
  });
  if (buttons.size() != 1) return false;
  const Point p = CentreOf(*buttons.front());
  screen_->Click(p.x, p.y);
  return true;
}

bool ShippedApp::Connect() {
  // Counted before the click, so that dials from earlier connections don't satisfy the wait.
  const int dials = daemon_.callCount("connect");
  if (!ClickConnectButton()) return false;
  if (!WaitFor([&] { return daemon_.callCount("connect") > dials; }, 5s)) return false;
  const Json connected{{"phase", "connected"}, {"updated_at", UnixNow()}};
  // The state changes before the notice goes out, so the two agree for whoever asks on hearing it.
  // The window may still be catching up when this returns.
  daemon_.setState(connected);
  daemon_.notify(connected);
  return true;
}

// Each catalog is parsed once and kept for the process's life. A missing or malformed file throws
// before anything is cached, and an unknown key throws as well.
std::string CatalogText(const std::string& code, const std::string& key) {
  static std::map<std::string, nlohmann::json> loaded;
  auto it = loaded.find(code);
  if (it == loaded.end()) {
    std::ifstream in(std::filesystem::path(KELBO_TEST_CATALOGS) / (code + ".json"));
    it = loaded.emplace(code, nlohmann::json::parse(in)).first;
  }
  return it->second.at(key).get<std::string>();
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::function<bool(const WidgetJson&)> ControlWithText(const std::string& text) {
  return [text](const WidgetJson& n) {
    auto isControlWithText = [&](const WidgetJson& c) {
      return c["type"] == "gtkmm__GtkEventBox" &&
             !FindWidgets(c["children"], HasText(text)).empty();
    };
    if (!isControlWithText(n)) return false;
    // An outer event box around an inner one also contains the text, so a node is refused when a
    // child's subtree holds such a control; only the inner box matches.
    for (const auto& child : n["children"]) {
      if (!FindWidgets(child, isControlWithText).empty()) return false;
    }
    return true;
  };
}

// The pointers refer into `windows`, so pass a named snapshot rather than a temporary. Without a
// stack the list is empty.
std::vector<const WidgetJson*> StackPages(const WidgetJson& windows) {
  auto stacks = FindWidgets(windows, HasType("gtkmm__GtkStack"));
  if (stacks.empty()) return {};
  std::vector<const WidgetJson*> pages;
  for (const auto& child : (*stacks.front())["children"]) pages.push_back(&child);
  return pages;
}

}  // namespace kelbo::uitest
