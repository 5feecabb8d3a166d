// The three programs together, as a person meets them: kelbosvc of the testbed configuration
// in the local VPN service's client namespace, and the launcher with libapp.so on a virtual
// display in the same network and mount namespaces, talking to the daemon's socket and, for
// everything else, to the application's services on the testbed internet. Every step is a
// real pointer click on what the screen shows; a screenshot of each goes to the artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "kelbo-engine/base/files.h"
#include "kelbo/data/auth/testing/identity_double.h"
#include "testbed/app_services/app_services.h"
#include "testbed/service/testbed.h"
#include "tests/e2e/desktop_user.h"
#include "tests/netns/process.h"
#include "tests/prerequisite.h"
#include "tests/ui/x_session.h"

namespace kelbo::e2e {
namespace {

namespace fs = std::filesystem;
namespace nt = netns_testing;
namespace tb = testbed;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kCountryNames = {
    {"DE", "Germany"}, {"NL", "Netherlands"}, {"US", "United States"}};

// The desktop the application shows on: a virtual display, a session bus with a keyring, a
// notification server and the accessibility bus, and the user in front of it. One per process,
// for all tests: the accessibility library cannot connect twice.
struct Desktop {
  Desktop() {
    bus = std::make_unique<uitest::SessionBus>(dir.path());
    keyring = std::make_unique<uitest::Keyring>(*bus, dir.path() / "keyring", "e2e");
    const uitest::Env on_bus{{"PATH", "/usr/bin:/bin"},
                             {"DISPLAY", display.name()},
                             {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                             {"XDG_RUNTIME_DIR", (dir.path() / "keyring/run").string()}};
    notifications = std::make_unique<uitest::Process>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                 "notification_daemon", "-l", notifications_log().string()},
        on_bus, dir.path() / "dbusmock.out");
    accessibility = std::make_unique<uitest::Process>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
        on_bus, dir.path() / "at-spi.out");
    // The application finds the accessibility bus when it starts, and only then.
    const bool up = uitest::WaitFor(
        [&] {
          uitest::Process probe(
              {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
               "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:org.a11y.Bus"},
              on_bus);
          return probe.Wait(5s) == 0;
        },
        20s);
    if (!up) throw std::runtime_error("no accessibility bus");
    screen = std::make_unique<uitest::Screen>(display.name());
    user = std::make_unique<DesktopUser>(display.name(), bus->address());
  }
  fs::path notifications_log() const { return dir.path() / "notifications.log"; }

  uitest::TempDir dir{"kelbo-e2e-desktop"};
  uitest::VirtualDisplay display;
  std::unique_ptr<uitest::SessionBus> bus;
  std::unique_ptr<uitest::Keyring> keyring;
  std::unique_ptr<uitest::Process> notifications;
  std::unique_ptr<uitest::Process> accessibility;
  std::unique_ptr<uitest::Screen> screen;
  std::unique_ptr<DesktopUser> user;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nt::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto config = tb::LoadTestbedConfig(tb::DefaultConfigPath());
    ASSERT_TRUE(config) << config.error().what();
    tb::TestbedOptions o;
    o.config = *config;
    auto t = tb::Testbed::Start(o);
    ASSERT_TRUE(t) << t.error().what();
    testbed_ = std::move(*t);

    tb::AppServicesOptions so;
    so.cert_path = testbed_->ServerCertPath();
    so.key_path = testbed_->ServerKeyPath();
    for (const auto& n : testbed_->Nodes())
      so.places[n.address] = {kCountryNames.at(n.country), n.country, n.city};
    auto s = tb::AppServices::Start(&testbed_->InternetNs(), so);
    ASSERT_TRUE(s) << s.error().what();
    services_ = std::move(*s);

    auto p = nt::PrivateDaemonPaths::Create();
    ASSERT_TRUE(p) << p.error().what();
    paths_ = std::move(*p);
    auto plan = testbed_->DaemonMounts(paths_);
    ASSERT_TRUE(plan) << plan.error().what();
    plan_ = *plan;
    nt::SpawnOptions ds;
    ds.ns = &testbed_->ClientNs();
    ds.mounts = plan_;
    ds.log_path = (dir_.path() / "kelbosvc.out").string();
    auto d = nt::Process::Spawn({KELBO_E2E_DAEMON}, ds);
    ASSERT_TRUE(d) << d.error().what();
    daemon_ = std::move(*d);
    const std::string socket = paths_.HostPath("/run/kelbo") + "/vpn2.sock";
    ASSERT_TRUE(uitest::WaitFor([&] { return fs::exists(socket); }, 30s)) << daemon_.Log();

    if (!desktop_) desktop_ = std::make_unique<Desktop>();
  }

  static void TearDownTestSuite() { desktop_.reset(); }
  void StartApp() {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    nt::SpawnOptions as;
    as.ns = &testbed_->ClientNs();
    as.mounts = plan_;
    as.log_path = (dir_.path() / "kelbo.out").string();
    as.env = {"DISPLAY=" + desktop_->display.name(),
              "DBUS_SESSION_BUS_ADDRESS=" + desktop_->bus->address(),
              "HOME=" + (dir_.path() / "home").string(),
              "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
              "GDK_BACKEND=x11",
              "LANG=C.UTF-8"};
    auto a = nt::Process::Spawn({KELBO_E2E_LAUNCHER}, as);
    ASSERT_TRUE(a) << a.error().what();
    app_ = std::move(*a);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string seen;
      if (desktop_) {
        for (const auto& s : desktop_->user->Visible())
          if (!s.text.empty()) seen += "  [" + s.text + "] ";
      }
      ADD_FAILURE() << "on screen: " << seen << "\napp log:\n" << DiagLog();
    }
  }

  std::string DiagLog() const {
    return uitest::ReadFile(dir_.path() / "home/.local/share/com.kelbo.app/kelbo_diag.log");
  }

  void Shot(const std::string& name) {
    auto w = desktop_->screen->WaitForWindow(app_.pid(), 5s);
    if (!w) return;
    std::this_thread::sleep_for(400ms);  // let the last frame land
    fs::create_directories(KELBO_TEST_ARTEFACTS);
    desktop_->screen->SaveScreenshot(*w, fs::path(KELBO_TEST_ARTEFACTS) / ("e2e-" + name + ".png"));
  }

  // Privacy gate, welcome and onboarding, each passed with a click, up to the home screen.
  void PassFirstStart() {
    ASSERT_TRUE(desktop_->screen->WaitForWindow(app_.pid(), 60s)) << app_.Log();
    ASSERT_TRUE(desktop_->user->WaitFor("Accept", 60s)) << app_.Log();
    Shot("01-privacy");
    ASSERT_TRUE(desktop_->user->ClickText("Accept", 5s));
    ASSERT_TRUE(desktop_->user->WaitFor("Continue", 15s));
    Shot("02-welcome");
    for (int i = 0; i < 8 && !desktop_->user->Find("Disconnected"); ++i) {
      desktop_->user->ClickText("Continue", 5s);
      std::this_thread::sleep_for(1200ms);
    }
    ASSERT_TRUE(desktop_->user->WaitFor("Disconnected", 15s));
    Shot("03-home");
    EXPECT_GE(services_->Identity().count("/v1/accounts:signUp"), 1)
        << "the first start signs in anonymously at the identity service";
    EXPECT_NE(DiagLog().find("signed in anonymously"), std::string::npos)
        << "the application keeps its data in the home it was given";
  }

  // One tap on the home screen's connect button, then "Connected"; the country it shows.
  std::string TapConnect() {
    auto button = ConnectButton();
    EXPECT_TRUE(button);
    if (!button) return "";
    desktop_->user->Click(button->cx(), button->cy());
    EXPECT_TRUE(desktop_->user->WaitFor("Connected", 60s)) << daemon_.Log();
    return TopBarCountry();
  }

  void TapDisconnect() {
    auto button = ConnectButton();
    ASSERT_TRUE(button);
    desktop_->user->Click(button->cx(), button->cy());
    ASSERT_TRUE(desktop_->user->WaitFor("Disconnected", 60s));
  }

  std::string Dump() {  // what is on screen, for failure messages
    std::string seen;
    for (const auto& s : desktop_->user->Visible())
      if (!s.text.empty())
        seen +=
            s.role + " [" + s.text + "] " + std::to_string(s.x) + "," + std::to_string(s.y) + "\n";
    return seen;
  }

  std::string DumpAll() {  // everything on screen with its place, named or not
    std::string seen;
    for (const auto& s : desktop_->user->Visible())
      seen += s.role + " [" + s.text + "] " + std::to_string(s.x) + "," + std::to_string(s.y) +
              " " + std::to_string(s.width) + "x" + std::to_string(s.height) + "\n";
    return seen;
  }

  // The Kill Switch tab's big switch: the tall, narrow control in the middle of the window.
  // The window's own full-size panels are also taller than wide and centred, and come first in
  // the tree: taken for the switch, the click lands in the middle of the window, below it.
  std::optional<Spot> KillSwitchToggle() {
    const auto seen = desktop_->user->Visible();
    if (seen.empty()) return std::nullopt;
    const int middle = seen.front().cx();
    for (const auto& s : seen) {
      if (s.role == "panel" && s.height >= 150 && s.width < 200 && s.width < s.height &&
          std::abs(s.cx() - middle) <= 4)
        return s;
    }
    return std::nullopt;
  }

  // The switch at the end of the row labelled `label`.
  std::optional<Spot> RowSwitch(const std::string& label) {
    const auto seen = desktop_->user->Visible();
    auto row =
        std::find_if(seen.begin(), seen.end(), [&](const Spot& s) { return s.text == label; });
    if (row == seen.end()) return std::nullopt;
    for (const auto& s : seen) {
      if (s.role == "panel" && s.width < 100 && s.height < 50 && s.x > row->x + row->width &&
          s.cy() >= row->y && s.cy() <= row->y + row->height)
        return s;
    }
    return std::nullopt;
  }

  // The home screen's connect button: the big square in the middle of the window.
  std::optional<Spot> ConnectButton() {
    const auto seen = desktop_->user->Visible();
    if (seen.empty()) return std::nullopt;
    const int middle = seen.front().cx();  // the window comes first
    for (const auto& s : seen) {
      if (s.role == "panel" && s.width == s.height && s.width >= 150 &&
          std::abs(s.cx() - middle) <= 4)
        return s;
    }
    return std::nullopt;
  }

  // The country named in the home screen's top bar.
  std::string TopBarCountry() {
    for (const auto& s : desktop_->user->Visible()) {
      if (s.y > 80) continue;
      for (const auto& [code, name] : kCountryNames)
        if (s.text == name) return code;
    }
    return "";
  }

  // What the client namespace's network looks like: routes of every table, rules, the
  // firewall and the resolver file.
  std::string NetworkState() {
    std::string out;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"ip", "-4", "route", "show", "table", "all"},
                                               {"ip", "-6", "route", "show", "table", "all"},
                                               {"ip", "-4", "rule", "show"},
                                               {"ip", "-6", "rule", "show"},
                                               {"nft", "list", "ruleset"}}) {
      auto r = testbed_->ClientNs().Exec(args);
      out += "$";
      for (const auto& a : args) out += " " + a;
      out += "\n" + (r ? *r : "failed: " + r.error().message()) + "\n";
    }
    auto resolv = base::ReadFile(paths_.HostPath("/etc/resolv.conf"));
    out += "resolv.conf:\n" + (resolv ? *resolv : std::string("unreadable")) + "\n";
    return out;
  }

  std::string FetchPage() {
    auto r = testbed_->ClientNs().Exec({"curl", "-sS", "--max-time", "10", testbed_->PageUrl()});
    return r ? *r : "curl failed: " + r.error().message();
  }

  bool IsNodeAddress(const std::string& a) const {
    for (const auto& n : testbed_->Nodes())
      if (n.address == a) return true;
    return false;
  }

  uitest::TempDir dir_{"kelbo-e2e"};
  std::unique_ptr<tb::Testbed> testbed_;
  std::unique_ptr<tb::AppServices> services_;
  nt::PrivateDaemonPaths paths_;
  nt::MountPlan plan_;
  nt::Process daemon_;
  nt::Process app_;
  static inline std::unique_ptr<Desktop> desktop_;
};

TEST_F(EndToEnd, FirstStartConnectThroughTheTunnelSwitchCountryAndDisconnect) {
  StartApp();
  PassFirstStart();
  if (HasFatalFailure()) return;
  const std::string before = NetworkState();

  // Connect with one tap: the chosen country shows, and the page comes through the tunnel.
  const std::string country = TapConnect();
  ASSERT_FALSE(country.empty()) << Dump();
  Shot("04-connected");
  const std::string page = FetchPage();
  EXPECT_NE(page.find("you reached the internet"), std::string::npos) << page;
  auto hits = testbed_->PageHits();
  ASSERT_FALSE(hits.empty());
  EXPECT_TRUE(IsNodeAddress(hits.back().from))
      << "the page saw " << hits.back().from << ", not a node: not through the tunnel";
  EXPECT_TRUE(testbed_->ClientNs().Exec({"ip", "link", "show", "kelbo0"}));

  // Another country from the server list.
  const std::string other = country == "NL" ? "DE" : "NL";
  ASSERT_TRUE(desktop_->user->ClickText(kCountryNames.at(country), 5s));
  ASSERT_TRUE(desktop_->user->WaitFor("Servers", 10s));
  Shot("05-servers");
  ASSERT_TRUE(desktop_->user->ClickText(kCountryNames.at(other), 5s));
  ASSERT_TRUE(desktop_->user->WaitFor("Reconnect to " + kCountryNames.at(other), 10s)) << Dump();
  Shot("06-switch-asked");
  ASSERT_TRUE(desktop_->user->ClickText("Reconnect", 5s));
  EXPECT_TRUE(uitest::WaitFor([&] { return TopBarCountry() == other; }, 60s))
      << "the top bar shows " << TopBarCountry();
  EXPECT_TRUE(desktop_->user->WaitFor("Connected", 60s));
  Shot("07-switched");
  const size_t seen = testbed_->PageHits().size();
  EXPECT_NE(FetchPage().find("you reached the internet"), std::string::npos);
  hits = testbed_->PageHits();
  ASSERT_GT(hits.size(), seen);
  const tb::TestbedNode* node = nullptr;
  for (const auto& n : testbed_->Nodes())
    if (n.address == hits.back().from) node = &n;
  ASSERT_TRUE(node) << hits.back().from;
  EXPECT_EQ(node->country, other) << "the page came through " << node->id;

  // Disconnect: routes, rules, firewall and resolver are as before the connect.
  TapDisconnect();
  Shot("08-disconnected");
  EXPECT_TRUE(uitest::WaitFor([&] { return NetworkState() == before; }, 15s))
      << "before:\n"
      << before << "\nafter:\n"
      << NetworkState();
}

// The kill switch and its notification are turned on with clicks on the Kill Switch tab while
// connected; the tunnel is rebuilt with the block, and its device is then deleted under it.
TEST_F(EndToEnd, TheKillSwitchHoldsWhenTheTunnelDeviceGoesAndTellsTheUser) {
  StartApp();
  PassFirstStart();
  if (HasFatalFailure()) return;
  const std::string before = NetworkState();
  ASSERT_FALSE(TapConnect().empty()) << Dump();
  Shot("11-connected");
  ASSERT_TRUE(desktop_->user->ClickText("Kill Switch", 5s));
  ASSERT_TRUE(desktop_->user->WaitFor("Disabled", 10s)) << Dump();
  auto push = RowSwitch("Push Notifications");
  ASSERT_TRUE(push) << DumpAll();
  desktop_->user->Click(push->cx(), push->cy());
  auto toggle = KillSwitchToggle();
  ASSERT_TRUE(toggle) << DumpAll();
  desktop_->user->Click(toggle->cx(), toggle->cy());
  ASSERT_TRUE(desktop_->user->WaitFor("Enabled", 10s)) << "the switch took no click\n" << DumpAll();
  // Turning it on rebuilds the live tunnel with the block; the device to delete is the new one.
  EXPECT_TRUE(
      uitest::WaitFor([&] { return NetworkState().find("policy drop") != std::string::npos; }, 15s))
      << NetworkState();
  ASSERT_TRUE(desktop_->user->ClickText("VPN", 5s));
  ASSERT_TRUE(desktop_->user->WaitFor("Connected", 60s)) << daemon_.Log();
  ASSERT_TRUE(desktop_->user->ClickText("Kill Switch", 5s));
  ASSERT_TRUE(desktop_->user->WaitFor("Enabled", 10s)) << Dump();
  Shot("12-kill-switch-on");

  const fs::path notifications = desktop_->notifications_log();
  auto notifies = [&] {
    const std::string log = uitest::ReadFile(notifications);
    int n = 0;
    for (auto p = log.find(" Notify "); p != std::string::npos; p = log.find(" Notify ", p + 1))
      ++n;
    return n;
  };
  const int notified = notifies();
  auto del = testbed_->ClientNs().Ip({"link", "del", "kelbo0"});
  ASSERT_TRUE(del) << del.error().what();
  // Held: the block stands, the page cannot be reached around the tunnel, and the user hears.
  EXPECT_TRUE(desktop_->user->WaitFor("System-level block is active", 15s)) << Dump();
  EXPECT_TRUE(uitest::WaitFor([&] { return notifies() > notified; }, 15s))
      << uitest::ReadFile(notifications);
  Shot("13-holding");
  const std::string page = FetchPage();
  EXPECT_EQ(page.find("you reached the internet"), std::string::npos) << "leaked: " << page;
  EXPECT_NE(NetworkState().find("policy drop"), std::string::npos) << NetworkState();

  // Back on the VPN tab the connection is still wanted; a tap there ends it and lifts the block.
  ASSERT_TRUE(desktop_->user->ClickText("VPN", 5s));
  EXPECT_TRUE(desktop_->user->WaitFor("Connecting…", 10s)) << Dump();
  Shot("14-home-holding");
  TapDisconnect();
  Shot("15-disconnected");
  EXPECT_TRUE(uitest::WaitFor([&] { return NetworkState() == before; }, 15s))
      << "before:\n"
      << before << "\nafter:\n"
      << NetworkState();
}

}  // namespace
}  // namespace kelbo::e2e
