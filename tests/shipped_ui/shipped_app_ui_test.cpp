// The shipped application as a person uses it: clicks with a real pointer on every screen and
// tab the first time it shows, language changes while running and across a restart, a form
// typed into, and the keyboard alone. What the windows hold is read through the widget probe;
// a screenshot of each step goes to the artefacts folder.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "tests/shipped_ui/shipped_app.h"

namespace kelbo::uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPastTheGate = R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true})";

// ---- The catalogs, read from their files as the build compiles them in ----

Json LoadCatalog(const std::string& code) {
  std::ifstream in(fs::path(KELBO_TEST_CATALOGS) / (code + ".json"));
  return Json::parse(in);
}

const Json& Catalog(const std::string& code) {
  static std::map<std::string, Json> loaded;
  auto it = loaded.find(code);
  if (it == loaded.end()) it = loaded.emplace(code, LoadCatalog(code)).first;
  return it->second;
}

std::string Text(const std::string& code, const std::string& key) {
  return Catalog(code).at(key).get<std::string>();
}

// Labels may show a text in capitals; compare as a reader would.
std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::set<std::string> CatalogTexts(const std::string& code) {
  std::set<std::string> texts;
  for (const auto& [key, value] : Catalog(code).items()) {
    if (key.starts_with("@") || !value.is_string()) continue;
    const std::string text = value.get<std::string>();
    if (text.find('{') == std::string::npos) texts.insert(Folded(text));
  }
  return texts;
}

// ---- The page stack as the probe sees it ----

// Texts of `page` (shown or not) that the `code` catalog has and the `other` has not. With
// the old language as `code` and the new as `other`: what a screen left in the old language.
std::vector<std::string> OnlyIn(const WidgetJson& page, const std::string& code,
                                const std::string& other) {
  const std::set<std::string> theirs = CatalogTexts(other);
  const std::set<std::string> ours = CatalogTexts(code);
  std::vector<std::string> found;
  for (const std::string& text : TextsUnder(page, false)) {
    const std::string folded = Folded(text);
    if (ours.contains(folded) && !theirs.contains(folded)) found.push_back(text);
  }
  return found;
}

// Widgets of `page` laid out in the other direction than `rtl`.
std::vector<std::string> AgainstDirection(const WidgetJson& page, bool rtl) {
  std::vector<std::string> wrong;
  for (const WidgetJson* w :
       FindWidgets(page, [&](const WidgetJson& n) { return n["rtl"].get<bool>() != rtl; })) {
    wrong.push_back((*w)["type"].get<std::string>() + " \"" + (*w)["text"].get<std::string>() +
                    "\"");
  }
  return wrong;
}

std::string Join(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += (all.empty() ? "" : " | ") + t;
  return all;
}

// The widget showing `text`, its box: x, y, width, height.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  bool overlaps(const Box& o) const {
    return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
  }
};
Box BoxOf(const WidgetJson& n) {
  return Box{n["x"].get<int>(), n["y"].get<int>(), n["w"].get<int>(), n["h"].get<int>()};
}

std::optional<Box> ShownBox(const WidgetJson& tree, const std::string& text) {
  auto hits = FindWidgets(tree, [&](const WidgetJson& n) {
    return n["shown"].get<bool>() && Folded(n["text"].get<std::string>()) == Folded(text);
  });
  if (hits.empty()) return std::nullopt;
  return BoxOf(*hits.front());
}

// The scrolled window nearest around the widget `match` finds, and that widget.
struct InScroller {
  const WidgetJson* scroller = nullptr;
  const WidgetJson* widget = nullptr;
};
InScroller FindInScroller(const WidgetJson& tree,
                          const std::function<bool(const WidgetJson&)>& match) {
  InScroller found;
  std::function<void(const WidgetJson&, const WidgetJson*)> walk = [&](const WidgetJson& n,
                                                                       const WidgetJson* sc) {
    if (found.widget) return;
    if (n["type"].get<std::string>().find("ScrolledWindow") != std::string::npos) sc = &n;
    if (n["shown"].get<bool>() && match(n)) {
      found = InScroller{sc, &n};
      return;
    }
    for (const auto& c : n["children"]) walk(c, sc);
  };
  for (const auto& w : tree) walk(w, nullptr);
  return found;
}

class ShippedAppUi : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app_ && HasFailure()) {
      app_->Capture(std::string("failed_") +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::cerr << "diagnostic log:\n" << app_->Log() << "launcher:\n" << app_->LauncherOutput();
    }
  }

  void Open(const std::optional<std::string>& preferences, const Env& env = {}) {
    app_ = std::make_unique<ShippedApp>(preferences);
    app_->Start(env);
  }
  ShippedApp& app() { return *app_; }

  // Clicks the middle of the widget `match` finds once it is laid out where it stays (a page
  // just built shows its widgets at a token size first).
  bool ClickLaidOut(const std::function<bool(const WidgetJson&)>& match) {
    std::optional<Box> before;
    Box now;
    const bool settled = WaitFor(
        [&] {
          WidgetJson tree;
          const WidgetJson* w = app().WaitForShown(match, 0ms, tree);
          if (!w || (*w)["w"].get<int>() <= 1 || (*w)["h"].get<int>() <= 1) return false;
          now = BoxOf(*w);
          const bool same = before && before->x == now.x && before->y == now.y &&
                            before->w == now.w && before->h == now.h;
          before = now;
          if (!same) std::this_thread::sleep_for(100ms);
          return same;
        },
        15s);
    if (!settled) return false;
    app().screen().Click(now.x + now.w / 2, now.y + now.h / 2);
    return true;
  }

  // Clicks the control showing `text` and waits until `done` holds.
  void ClickAndExpect(const std::string& text, const std::function<bool()>& done,
                      const std::string& what) {
    ASSERT_TRUE(app().ClickShown(HasText(text))) << "\"" << text << "\" never showed";
    EXPECT_TRUE(WaitFor(done, 5s)) << what << " after a click on \"" << text << "\"";
  }

  bool Shows(const std::string& text) {
    WidgetJson tree;
    return app().WaitForShown(HasText(text), 0ms, tree) != nullptr;
  }
  bool WaitShows(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    WidgetJson tree;
    return app().WaitForShown(HasText(text), timeout, tree) != nullptr;
  }

  // Scrolls with the wheel until the row with `text` is inside its list, then clicks it.
  bool ClickRow(const std::string& text) {
    for (int turn = 0; turn < 80; ++turn) {
      const WidgetJson tree = app().Windows();
      const InScroller hit = FindInScroller(tree, HasText(text));
      if (!hit.widget || !hit.scroller) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const Box row = BoxOf(*hit.widget), list = BoxOf(*hit.scroller);
      if (row.y >= list.y && row.bottom() <= list.bottom()) {
        const Point p = CentreOf(*hit.widget);
        app().screen().Click(p.x, p.y);
        return true;
      }
      const Point over = CentreOf(*hit.scroller);
      app().screen().Click(over.x, over.y, row.y < list.y ? 4 : 5);
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }

  // The settings button of the home screen: the round button at the top right.
  void OpenSettings(bool rtl) {
    WidgetJson tree;
    const WidgetJson* gear = app().WaitForShown(
        [&](const WidgetJson& n) {
          const int x = n["x"].get<int>();
          return n["type"] == "gtkmm__GtkEventBox" && n["w"] == 44 && n["h"] == 44 &&
                 n["y"].get<int>() < 80 && (rtl ? x < 100 : x > 380);
        },
        5s, tree);
    ASSERT_TRUE(gear) << "no settings button";
    const Point p = CentreOf(*gear);
    app().screen().Click(p.x, p.y);
    ASSERT_TRUE(WaitFor([&] { return StackPages(app().Windows()).size() == 2; }, 5s));
  }

  // Settings → Language → the language named `name`, as a person picks it.
  void PickLanguage(const std::string& current, const std::string& name) {
    ASSERT_TRUE(ClickRow(Text(current, "settingsLanguage")));
    ASSERT_TRUE(WaitShows(Text(current, "settingsLanguageSheetTitle")));
    std::this_thread::sleep_for(400ms);  // the sheet slides up
    ASSERT_TRUE(ClickRow(name)) << name;
  }

  // Every page of the stack speaks `code` (nothing left from `old`) in its direction.
  void ExpectEveryPageIn(const std::string& code, const std::string& old, bool rtl) {
    ASSERT_TRUE(WaitShows(Text(code, "settingsTitle")));
    std::this_thread::sleep_for(300ms);
    const WidgetJson tree = app().Windows();
    const auto pages = StackPages(tree);
    ASSERT_FALSE(pages.empty());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(Join(OnlyIn(*pages[i], old, code)), "") << "page " << i << " kept " << old;
      if (old != "en") {
        EXPECT_EQ(Join(OnlyIn(*pages[i], "en", code)), "") << "page " << i;
      }
      EXPECT_NE(Join(OnlyIn(*pages[i], code, old)), "") << "page " << i << " shows no " << code;
      EXPECT_EQ(Join(AgainstDirection(*pages[i], rtl)), "")
          << "page " << i << " not " << (rtl ? "right to left" : "left to right");
    }
    EXPECT_EQ(tree.front()["defaultRtl"].get<bool>(), rtl);
  }

  // The home screen, the only page after the start, wholly in `code` and its direction.
  void ExpectFirstScreenIn(const std::string& code, bool rtl) {
    ASSERT_TRUE(WaitShows(Text(code, "homeSession"), 15s));
    std::this_thread::sleep_for(300ms);
    const WidgetJson tree = app().Windows();
    const auto pages = StackPages(tree);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(Join(OnlyIn(*pages[0], "en", code)), "");
    EXPECT_EQ(Join(AgainstDirection(*pages[0], rtl)), "");
  }

  // The home screen's layout reads from the right in a right-to-left language: the tab bar,
  // the top bar, and the category chips start at the right with the selected one in view.
  void ExpectHomeMirrored(const std::string& code, bool rtl) {
    const WidgetJson tree = app().Windows();
    const auto vpn = ShownBox(tree, Text(code, "homeTabVpn"));
    const auto tools = ShownBox(tree, Text(code, "homeTabTools"));
    ASSERT_TRUE(vpn && tools);
    EXPECT_EQ(vpn->x > tools->x, rtl) << "tab bar order";
    const InScroller chip = FindInScroller(tree, HasText(Text(code, "homeCategoryBasic")));
    ASSERT_TRUE(chip.widget && chip.scroller);
    const Box basic = BoxOf(*chip.widget), row = BoxOf(*chip.scroller);
    EXPECT_TRUE(basic.x >= row.x && basic.right() <= row.right())
        << "the selected chip is out of view";
    if (rtl) {
      EXPECT_GT(basic.x, row.x + row.w / 2) << "the chips do not start at the right";
    } else {
      EXPECT_LT(basic.right(), row.x + row.w / 2) << "the chips do not start at the left";
    }
  }

  // ---- The keyboard alone ----

  // A control as a person tells it apart: what it says and its size (its place changes as
  // the page scrolls to it).
  static std::string Identity(const WidgetJson& control) {
    return Join(TextsUnder(control, false)) + " " + std::to_string(control["w"].get<int>()) + "x" +
           std::to_string(control["h"].get<int>());
  }

  static bool IsControl(const WidgetJson& n) {
    return n["shown"].get<bool>() && n["canFocus"].get<bool>() && n["w"].get<int>() > 1 &&
           n["type"] == "gtkmm__GtkEventBox";
  }

  // Tabs once round the window. Every control of the top page must be a stop, each with its
  // ring on screen.
  void ExpectEveryControlReachedWithTab(const std::string& what) {
    const WidgetJson tree = app().Windows();
    const auto pages = StackPages(tree);
    ASSERT_FALSE(pages.empty());
    std::multiset<std::string> expected;
    for (const WidgetJson* c : FindWidgets(*pages.back(), IsControl)) expected.insert(Identity(*c));
    ASSERT_FALSE(expected.empty()) << what << ": no control takes the keyboard's focus";

    std::multiset<std::string> reached;
    std::vector<std::string> withoutRing;
    std::optional<std::pair<std::string, Box>> first;
    for (int step = 0; step < 120; ++step) {
      app().screen().PressKey(XK_Tab);
      std::this_thread::sleep_for(30ms);
      const auto focused = app().Focused();
      if (!focused || !IsControl(*focused)) continue;
      const std::string id = Identity(*focused);
      const Box box = BoxOf(*focused);
      // Round once: back at the first stop.
      if (first && first->first == id && first->second.x == box.x && first->second.y == box.y) {
        break;
      }
      if (!first) first = std::make_pair(id, box);
      if (!(*focused)["hasVisibleFocus"].get<bool>() || !app().FocusRingShows(*focused)) {
        withoutRing.push_back(id);
      }
      reached.insert(id);
      if (reached.size() > expected.size() + 40) break;
    }
    std::vector<std::string> missed;
    for (auto it = expected.begin(); it != expected.end(); it = expected.upper_bound(*it)) {
      if (reached.count(*it) < expected.count(*it)) missed.push_back(*it);
    }
    EXPECT_EQ(Join(missed), "") << what << ": controls Tab never reaches";
    EXPECT_EQ(Join(withoutRing), "") << what << ": focused controls without a visible ring";
  }

  // Tabs until the control `match` finds has the focus.
  bool TabTo(const std::function<bool(const WidgetJson&)>& match) {
    for (int step = 0; step < 120; ++step) {
      app().screen().PressKey(XK_Tab);
      std::this_thread::sleep_for(40ms);
      const auto focused = app().Focused();
      if (focused && match(*focused)) return true;
    }
    return false;
  }

  std::unique_ptr<ShippedApp> app_;
};

TEST_F(ShippedAppUi, FirstStartThroughThePrivacyGateWelcomeAndOnboarding) {
  Open(std::nullopt);
  ASSERT_TRUE(WaitShows(Text("en", "privacyTitle"), 15s));
  app().Capture("first_start_1_privacy");
  ClickAndExpect(
      Text("en", "privacyAccept"), [&] { return Shows(Text("en", "welcomeLoginPrompt")); },
      "the welcome screen");
  app().Capture("first_start_2_welcome");
  ClickAndExpect(
      Text("en", "welcomeContinue"), [&] { return Shows(Text("en", "onboarding1Title")); },
      "the first onboarding page");
  for (int page = 2; page <= 4; ++page) {
    std::this_thread::sleep_for(600ms);  // the page slides in
    app().Capture("first_start_3_onboarding_" + std::to_string(page - 1));
    const std::string next = Text("en", "onboarding" + std::to_string(page) + "Title");
    ClickAndExpect(
        Text("en", "onboardingNext"), [&] { return Shows(next); },
        "onboarding page " + std::to_string(page));
  }
  std::this_thread::sleep_for(600ms);
  app().Capture("first_start_3_onboarding_4");
  ClickAndExpect(
      Text("en", "onboardingNext"), [&] { return Shows(Text("en", "homeSession")); },
      "the home screen");
  app().Capture("first_start_4_home");
  EXPECT_EQ(app().Log().find("Uncaught: "), std::string::npos) << app().Log();
}

TEST_F(ShippedAppUi, EveryHomeTabTakesAClickTheFirstTimeItShows) {
  Open(kPastTheGate);
  ASSERT_TRUE(WaitShows(Text("en", "homeSession"), 15s));
  app().Capture("tabs_1_vpn");
  // The VPN tab: the connect button, the largest control of the tab.
  {
    ASSERT_TRUE(app().ClickConnectButton());
    EXPECT_TRUE(WaitFor([&] { return app().daemon().callCount("connect") == 1; }, 5s))
        << "the connect button took no click";
    app().daemon().setState({{"phase", "idle"}});
  }

  ASSERT_TRUE(app().ClickShown(ControlWithText(Text("en", "homeTabKillSwitch"))));
  ASSERT_TRUE(WaitShows(Text("en", "killSwitchDisabled")));
  app().Capture("tabs_2_kill_switch");
  {
    // The kill switch's own button: the tall control of the tab.
    WidgetJson tree = app().Windows();
    auto buttons = FindWidgets(tree, [](const WidgetJson& n) {
      return n["shown"].get<bool>() && n["type"] == "gtkmm__GtkEventBox" && n["h"].get<int>() > 150;
    });
    ASSERT_EQ(buttons.size(), 1u);
    const Point p = CentreOf(*buttons.front());
    app().screen().Click(p.x, p.y);
    EXPECT_TRUE(WaitShows(Text("en", "killSwitchEnabled"))) << "the switch took no click";
  }

  ASSERT_TRUE(app().ClickShown(ControlWithText(Text("en", "homeTabMultiHop"))));
  ASSERT_TRUE(WaitShows("France"));
  app().Capture("tabs_3_multi_hop");
  ClickAndExpect(
      "France", [&] { return !Shows(Text("en", "multiHopFirstHop")); }, "France as the first hop");

  ASSERT_TRUE(app().ClickShown(ControlWithText(Text("en", "homeTabTools"))));
  ASSERT_TRUE(WaitShows(Text("en", "toolsGeoIpTitle")));
  app().Capture("tabs_4_tools");
  ClickAndExpect(
      Text("en", "toolsSpeedTestTitle"), [&] { return StackPages(app().Windows()).size() == 2; },
      "the speed test");
  app().Capture("tabs_5_speed_test");
  // Back with the pointer's back button, then the other tool.
  app().screen().Click(240, 600, 8);
  ASSERT_TRUE(WaitFor([&] { return StackPages(app().Windows()).size() == 1; }, 5s));
  ClickAndExpect(
      Text("en", "toolsGeoIpTitle"), [&] { return StackPages(app().Windows()).size() == 2; },
      "the public-IP screen");
  app().Capture("tabs_6_geo_ip");
}

TEST_F(ShippedAppUi, TheCreateAccountBannerHidesNothingOfTheVpnTab) {
  Open(kPastTheGate);
  ASSERT_TRUE(WaitShows(Text("en", "homeCreateAccountTitle"), 15s));
  // The full layout, then the compact one of a short window.
  for (const int height : {860, 700}) {
    if (height != 860) {
      XResizeWindow(app().screen().display(), app().window(), 480, static_cast<unsigned>(height));
      XSync(app().screen().display(), False);
    }
    std::this_thread::sleep_for(500ms);
    app().Capture("banner_over_vpn_tab_" + std::to_string(height));
    WidgetJson tree = app().Windows();
    auto banners = FindWidgets(tree, [&](const WidgetJson& n) {
      return n["shown"].get<bool>() && ControlWithText(Text("en", "homeCreateAccountTitle"))(n);
    });
    ASSERT_EQ(banners.size(), 1u);
    const Box banner = BoxOf(*banners.front());
    // Everything else of the tab with a text: the session clock and the status.
    for (const std::string& text : {Text("en", "homeSession"), std::string("00:00:00"),
                                    Text("en", "homeStatusDisconnected")}) {
      auto box = ShownBox(tree, text);
      ASSERT_TRUE(box) << text;
      EXPECT_FALSE(box->overlaps(banner))
          << "\"" << text << "\" lies under the banner at height " << height;
    }
    // Right below it, not pushed further than the tab's own top gap.
    const auto session = ShownBox(tree, Text("en", "homeSession"));
    EXPECT_LE(session->y - banner.bottom(), 48) << "the content starts far below the banner";
    // A click on the clock reaches the page, not the banner.
    const auto clock = ShownBox(tree, "00:00:00");
    app().screen().MovePointer(clock->x + clock->w / 2, clock->y + clock->h / 2);
    std::this_thread::sleep_for(100ms);
    const Box hit = BoxOf(app().Windows().front()["underPointer"]);
    EXPECT_FALSE(hit.x == banner.x && hit.y == banner.y && hit.w == banner.w && hit.h == banner.h)
        << "a click on the session clock reaches the banner at height " << height;
  }
}

// Connected, the session clock's new time reaches the screen every second, whole, while the
// page around it stays where it was (each tick is laid out inside the clock's own box).
TEST_F(ShippedAppUi, TheSessionClockTicksOnScreenWhileConnected) {
  Open(kPastTheGate);
  ASSERT_TRUE(WaitShows(Text("en", "homeSession"), 15s));
  ASSERT_TRUE(app().Connect());
  ASSERT_TRUE(WaitShows(Text("en", "homeStatusConnected"), 5s));

  // The clock's box on screen and its pixels, at the time it shows.
  struct Shot {
    std::string time;
    Box clock, session;
    std::vector<int> pixels;
  };
  const auto geometry = app().screen().GeometryOf(app().window());
  auto shoot = [&](Shot& shot) {
    const WidgetJson tree = app().Windows();
    auto clocks = FindWidgets(tree, [](const WidgetJson& n) {
      const std::string t = n["text"].get<std::string>();
      return n["shown"].get<bool>() && t.size() == 8 && t[2] == ':' && t[5] == ':';
    });
    auto session = ShownBox(tree, Text("en", "homeSession"));
    if (clocks.size() != 1 || !session) return false;
    shot.time = (*clocks.front())["text"].get<std::string>();
    shot.clock = BoxOf(*clocks.front());
    shot.session = *session;
    shot.pixels.clear();
    for (int y = shot.clock.y; y < shot.clock.bottom(); y += 2) {
      for (int x = shot.clock.x; x < shot.clock.right(); x += 2) {
        auto px = app().screen().PixelAt(app().window(), x - geometry.x, y - geometry.y);
        if (!px) return false;
        shot.pixels.push_back(px->r + px->g + px->b);
      }
    }
    return true;
  };
  Shot before, after;
  ASSERT_TRUE(WaitFor([&] { return shoot(before) && before.time != "00:00:00"; }, 5s));
  ASSERT_TRUE(WaitFor([&] { return shoot(after) && after.time != before.time; }, 5s))
      << "the clock stayed at " << before.time;
  app().Capture("session_clock_ticking");
  // The white digits move where the time changed; the background alone changes no pixel of the
  // box by this much.
  int changed = 0;
  for (std::size_t i = 0; i < std::min(before.pixels.size(), after.pixels.size()); ++i) {
    if (std::abs(before.pixels[i] - after.pixels[i]) > 150) ++changed;
  }
  EXPECT_GT(changed, 5) << before.time << " -> " << after.time << " did not reach the screen";
  EXPECT_EQ(after.session.x, before.session.x);
  EXPECT_EQ(after.session.y, before.session.y);
  // Centred under the session label, whole.
  EXPECT_NEAR(after.clock.x + after.clock.w / 2, after.session.x + after.session.w / 2, 2);
  EXPECT_GE(after.clock.w, 100);
  app().daemon().setState({{"phase", "idle"}});
}

TEST_F(ShippedAppUi, ALanguageChangeWhileRunningReachesEveryScreenInItsDirection) {
  Open(kPastTheGate);
  ASSERT_TRUE(WaitShows(Text("en", "homeSession"), 15s));
  // Changed from the settings opened over the Multi Hop tab: the tab below follows too.
  ASSERT_TRUE(app().ClickShown(ControlWithText(Text("en", "homeTabMultiHop"))));
  ASSERT_TRUE(WaitShows(Text("en", "multiHopChooseServers")));
  OpenSettings(false);
  PickLanguage("en", "Deutsch");
  ExpectEveryPageIn("de", "en", false);
  app().Capture("language_1_german_settings");
  // Back home: each tab, built before or after the change, in German.
  app().screen().Click(240, 600, 8);
  ASSERT_TRUE(WaitFor([&] { return StackPages(app().Windows()).size() == 1; }, 5s));
  for (const char* tab : {"homeTabVpn", "homeTabKillSwitch", "homeTabMultiHop", "homeTabTools"}) {
    ASSERT_TRUE(app().ClickShown(ControlWithText(Text("de", tab)))) << tab;
    std::this_thread::sleep_for(300ms);
    const WidgetJson tree = app().Windows();
    const auto pages = StackPages(tree);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(Join(OnlyIn(*pages[0], "en", "de")), "") << tab;
    app().Capture(std::string("language_2_german_") + tab);
  }

  // This time from over the Tools tab.
  OpenSettings(false);
  PickLanguage("de", "العربية");
  ExpectEveryPageIn("ar", "de", true);
  app().Capture("language_3_arabic_settings");
  {
    // The settings' back arrow moved to the right.
    const WidgetJson tree = app().Windows();
    auto back = FindWidgets(StackPages(tree).back()->at("children"), [](const WidgetJson& n) {
      return n["shown"].get<bool>() && n["type"] == "gtkmm__GtkEventBox" &&
             n["y"].get<int>() < 80 && n["w"].get<int>() <= 48;
    });
    ASSERT_FALSE(back.empty());
    EXPECT_GT((*back.front())["x"].get<int>(), 240) << "the back arrow stays at the left";
  }
  app().screen().Click(240, 600, 8);
  ASSERT_TRUE(WaitFor([&] { return StackPages(app().Windows()).size() == 1; }, 5s));
  ASSERT_TRUE(app().ClickShown(ControlWithText(Text("ar", "homeTabVpn"))));
  std::this_thread::sleep_for(300ms);
  ExpectHomeMirrored("ar", true);
  app().Capture("language_4_arabic_home");

  // And back to a left-to-right language: the whole tree turns again.
  OpenSettings(true);
  PickLanguage("ar", "English");
  ExpectEveryPageIn("en", "ar", false);
  app().screen().Click(240, 600, 8);
  ASSERT_TRUE(WaitFor([&] { return StackPages(app().Windows()).size() == 1; }, 5s));
  std::this_thread::sleep_for(300ms);
  ExpectHomeMirrored("en", false);
  app().Capture("language_5_english_home");
}

TEST_F(ShippedAppUi, ARestartWithArabicSavedStartsRightToLeft) {
  Open(R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true,"kelbo.app_locale":"ar"})");
  ExpectFirstScreenIn("ar", true);
  ExpectHomeMirrored("ar", true);
  app().Capture("restart_arabic_1_home");
  OpenSettings(true);
  ASSERT_TRUE(ClickRow(Text("ar", "settingsLanguage")));
  EXPECT_TRUE(WaitShows(Text("ar", "settingsLanguageSheetTitle")));
  std::this_thread::sleep_for(400ms);
  WidgetJson tree;
  EXPECT_TRUE(app().WaitForShown(HasText(Text("ar", "settingsLanguageSystemDefault")), 2s, tree));
  for (const WidgetJson* row :
       FindWidgets(tree, HasText(Text("ar", "settingsLanguageSystemDefault")))) {
    EXPECT_TRUE((*row)["rtl"].get<bool>());
  }
  app().Capture("restart_arabic_2_language_sheet");
}

TEST_F(ShippedAppUi, ScreensSpeakTheLanguageTheRootResolvedFromTheDevice) {
  // The device's first language has no catalog; its second has. The whole screen follows the
  // root's choice, not only the parts that ask it.
  Open(kPastTheGate, {{"LANGUAGE", "sw:de"}});
  ExpectFirstScreenIn("de", false);
  app().Capture("device_languages_home");
}

TEST_F(ShippedAppUi, TheSignInFormTakesWhatIsTyped) {
  Open(R"({"kelbo.privacy_accepted":true})");
  ASSERT_TRUE(WaitShows(Text("en", "welcomeLoginPrompt"), 15s));
  ClickAndExpect(
      Text("en", "welcomeLoginAction"), [&] { return Shows(Text("en", "loginTitle")); },
      "the sign-in form");
  std::this_thread::sleep_for(300ms);
  WidgetJson tree = app().Windows();
  auto entries = FindWidgets(tree, [](const WidgetJson& n) {
    return n["shown"].get<bool>() &&
           n["type"].get<std::string>().find("Entry") != std::string::npos;
  });
  ASSERT_EQ(entries.size(), 2u);
  const Point email = CentreOf(*entries[0]), password = CentreOf(*entries[1]);
  app().screen().Click(email.x, email.y);
  app().screen().Type("Person@example.com");
  app().screen().Click(password.x, password.y);
  app().screen().Type("Secret pass-1");
  std::this_thread::sleep_for(200ms);
  app().Capture("sign_in_typed");
  tree = app().Windows();
  entries = FindWidgets(tree, [](const WidgetJson& n) {
    return n["shown"].get<bool>() &&
           n["type"].get<std::string>().find("Entry") != std::string::npos;
  });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ((*entries[0])["text"], "Person@example.com");
  EXPECT_EQ((*entries[1])["text"], "Secret pass-1");
  // Sent off: the identity service is out of reach here, and the form says so.
  ASSERT_TRUE(app().ClickShown(ControlWithText(Text("en", "loginButton"))));
  EXPECT_TRUE(WaitFor(
      [&] {
        return Shows(Text("en", "loginErrorNetwork")) || Shows(Text("en", "loginErrorOther")) ||
               Shows(Text("en", "alertErrorTitle")) || Shows(Text("en", "alertNoInternetTitle"));
      },
      10s))
      << "no answer to the sign-in";
  app().Capture("sign_in_answered");
}

// ---- Text fields ----

// The text entries on screen, in the page's order.
std::vector<WidgetJson> ShownEntries(const WidgetJson& tree) {
  std::vector<WidgetJson> entries;
  for (const WidgetJson* n : FindWidgets(tree, [](const WidgetJson& n) {
         return n["shown"].get<bool>() &&
                n["type"].get<std::string>().find("Entry") != std::string::npos;
       })) {
    entries.push_back(*n);
  }
  return entries;
}

// The box a field is drawn in: the outermost widget around the entry that is no taller than
// `height` (the field's glass, not the column with its label).
std::optional<Box> FieldBoxOf(const WidgetJson& tree, const WidgetJson& entry, int height) {
  std::optional<Box> found;
  std::function<bool(const WidgetJson&, std::vector<const WidgetJson*>&)> walk =
      [&](const WidgetJson& n, std::vector<const WidgetJson*>& path) {
        if (n.is_array()) {
          for (const auto& c : n) {
            if (walk(c, path)) return true;
          }
          return false;
        }
        if (n["type"] == entry["type"] && n["x"] == entry["x"] && n["y"] == entry["y"] &&
            n["w"] == entry["w"]) {
          for (const WidgetJson* up : path) {
            if ((*up)["h"].get<int>() == height) {
              found = BoxOf(*up);
              break;
            }
          }
          return true;
        }
        path.push_back(&n);
        for (const auto& c : n["children"]) {
          if (walk(c, path)) return true;
        }
        path.pop_back();
        return false;
      };
  std::vector<const WidgetJson*> path;
  walk(tree, path);
  return found;
}

// A screen with text fields and the way there from the application's start.
struct FieldScreen {
  const char* name;
  const char* preferences;
  const char* language;
  std::vector<const char*> clicks;  // catalog keys of the controls clicked on the way
  std::size_t fields;
};

const char* const kPastThePrivacyGate = R"({"kelbo.privacy_accepted":true})";

const FieldScreen kLogIn{"log in", kPastThePrivacyGate, "en", {"welcomeLoginAction"}, 2};
const FieldScreen kResetPassword{
    "reset password", kPastThePrivacyGate, "en", {"welcomeLoginAction", "loginForgotPassword"}, 1};
const FieldScreen kRegister{"register", kPastTheGate, "en", {"homeCreateAccountTitle"}, 3};
const FieldScreen kServerSearch{"server search", kPastTheGate, "en", {"homeAllServers"}, 1};

class ShippedAppFields : public ShippedAppUi {
 protected:
  // Opens `screen` and gives its text entries once they are all on screen.
  std::vector<WidgetJson> OpenFieldScreen(const FieldScreen& screen) {
    Env env;
    std::string preferences = screen.preferences;
    if (std::string(screen.language) != "en") {
      preferences.insert(preferences.size() - 1,
                         std::string(R"(,"kelbo.app_locale":")") + screen.language + "\"");
    }
    Open(preferences);
    for (const char* key : screen.clicks) {
      if (!ClickLaidOut(ControlWithText(Text(screen.language, key)))) {
        ADD_FAILURE() << screen.name << ": no \"" << key << "\" to click";
        return {};
      }
    }
    std::vector<WidgetJson> entries;
    WaitFor(
        [&] {
          entries = ShownEntries(app().Windows());
          return entries.size() == screen.fields;
        },
        5s);
    std::this_thread::sleep_for(500ms);  // the page slides in
    entries = ShownEntries(app().Windows());
    EXPECT_EQ(entries.size(), screen.fields) << screen.name;
    if (entries.size() != screen.fields) app().Capture(std::string("not_opened_") + screen.name);
    return entries;
  }

  // The text of the entry at `index` now; none when the main loop does not answer within
  // 2 s (what a person sees as a window that never redraws).
  std::optional<std::string> EntryText(std::size_t index) {
    auto tree = app().WindowsWithin(2s);
    if (!tree) return std::nullopt;
    const auto entries = ShownEntries(*tree);
    if (index >= entries.size()) return "(no entry " + std::to_string(index) + ")";
    return entries[index]["text"].get<std::string>();
  }
};

// Typing over a whole selection (removed, then the new text inserted) in every field of the
// account screens and the server search: the field keeps the text and the window answers.
TEST_F(ShippedAppFields, TypingOverASelectionKeepsTheTextAndTheWindowAnswering) {
  for (const FieldScreen* screen : {&kLogIn, &kRegister, &kResetPassword, &kServerSearch}) {
    SCOPED_TRACE(screen->name);
    const auto entries = OpenFieldScreen(*screen);
    if (entries.size() != screen->fields) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE("field " + std::to_string(i));
      const Point p = CentreOf(entries[i]);
      app().screen().Click(p.x, p.y);
      app().screen().Type("person@example.com");
      // Each step: select all, then type over it.
      for (const std::string typed : {"x", "\xD8\xB3", "\xED\x95\x9C"}) {
        app().screen().PressKey(XK_a, {XK_Control_L});
        app().screen().TypeText(typed);
        std::optional<std::string> text;
        // Settled: the same text twice, a moment apart.
        const bool settled = WaitFor(
            [&] {
              auto before = EntryText(i);
              std::this_thread::sleep_for(100ms);
              text = EntryText(i);
              return !before || !text || (*before == typed && *text == typed);
            },
            3s);
        ASSERT_TRUE(text) << "the window stopped answering after a selection was typed over";
        EXPECT_TRUE(settled) << "the field shows \"" << *text << "\", typed \"" << typed << "\"";
      }
      app().screen().Type("yz");
      const auto text = EntryText(i);
      ASSERT_TRUE(text) << "the window stopped answering";
      EXPECT_EQ(*text, "\xED\x95\x9Cyz");
    }
    app().Capture(std::string("typed_over_selection_") + screen->name);
    app().Quit();
  }
}

// A press anywhere on a field's box, its edges and corners included, puts the focus into the
// field and the caret at the nearest end of the text, in English and in Arabic.
TEST_F(ShippedAppFields, AFieldTakesAPressAnywhereOnItsBox) {
  const FieldScreen arabicReset{"reset password in Arabic",
                                kPastThePrivacyGate,
                                "ar",
                                {"welcomeLoginAction", "loginForgotPassword"},
                                1};
  for (const FieldScreen* screen : {&kLogIn, &arabicReset}) {
    SCOPED_TRACE(screen->name);
    const auto entries = OpenFieldScreen(*screen);
    if (entries.size() != screen->fields) continue;
    const WidgetJson tree = app().Windows();
    const auto box = FieldBoxOf(tree, entries[0], 56);
    ASSERT_TRUE(box) << "no 56-high box around the first field";
    const Point centre = CentreOf(entries[0]);
    app().screen().Click(centre.x, centre.y);
    app().screen().Type("mid");
    struct Press {
      const char* where;
      int x, y;      // from the box's top left
      bool atStart;  // where the caret lands: the text (Latin) starts at its left
    };
    const int w = box->w, h = box->h;
    const Press presses[] = {
        {"left edge", 2, h / 2, true},          {"top right corner", w - 3, 2, false},
        {"top left corner", 3, 2, true},        {"bottom right corner", w - 3, h - 2, false},
        {"bottom left corner", 3, h - 2, true}, {"right edge", w - 2, h / 2, false},
    };
    std::string expected = "mid";
    char typed = 'a';
    for (const Press& press : presses) {
      SCOPED_TRACE(press.where);
      // The focus elsewhere first, where there is another field.
      if (entries.size() > 1) {
        const Point other = CentreOf(entries[1]);
        app().screen().Click(other.x, other.y);
      }
      app().screen().Click(box->x + press.x, box->y + press.y);
      std::this_thread::sleep_for(100ms);
      app().screen().Type(std::string(1, typed));
      expected = press.atStart ? typed + expected : expected + typed;
      ++typed;
      EXPECT_TRUE(WaitFor([&] { return EntryText(0) == expected; }, 2s))
          << "the field shows \"" << EntryText(0).value_or("(no answer)") << "\", not \""
          << expected << "\"";
      expected = EntryText(0).value_or(expected);
    }
    // And the bands above and below the text, across the box's middle.
    if (entries.size() > 1) {
      // Each press apart from the one before: presses close in time and place count as a
      // double or triple click, which selects.
      int apart = 0;
      for (const int y : {2, 6, h - 10, h - 3}) {
        const Point other = CentreOf(entries[1]);
        app().screen().Click(other.x, other.y);
        app().screen().Click(box->x + w / 2 + apart, box->y + y);
        apart += 24;
        std::this_thread::sleep_for(100ms);
        app().screen().Type("q");
        expected += 'q';
        EXPECT_TRUE(WaitFor([&] { return EntryText(0) == expected; }, 2s))
            << "a press " << y << " px into the box: the field shows \""
            << EntryText(0).value_or("(no answer)") << "\"";
        expected = EntryText(0).value_or(expected);
      }
    }
    app().Capture(std::string("field_box_presses_") + screen->language);
    app().Quit();
  }
}

// ---- The first click on every pushed page ----

// The screen a page of the router's stack holds, by its name.
std::string ScreenOf(const WidgetJson& page) {
  auto named = FindWidgets(
      page, [](const WidgetJson& n) { return n["name"].get<std::string>().ends_with("Screen"); });
  return (named.empty() ? page : *named.front())["name"].get<std::string>();
}

std::string TopScreen(const WidgetJson& windows) {
  const auto pages = StackPages(windows);
  return pages.empty() ? "" : ScreenOf(*pages.back());
}

// The back arrow in the header of the page on top: the small control at its top left.
bool IsBackArrow(const WidgetJson& n) {
  return n["shown"].get<bool>() && n["type"] == "gtkmm__GtkEventBox" && n["y"].get<int>() < 80 &&
         n["x"].get<int>() < 80 && n["w"].get<int>() <= 48 && n["w"].get<int>() > 1;
}

// A walk over the pages that other pages push, each control clicked once, the first time its
// page shows: one click must do it, whichever page pushed the page.
TEST_F(ShippedAppUi, EveryPushedPageTakesAClickTheFirstTimeItShows) {
  struct Step {
    const char* on;       // the screen on top before the click
    const char* control;  // the catalog key of the control's text; empty: the back arrow
    const char* opens;    // the screen on top after it
  };
  struct Walk {
    const char* name;
    const char* preferences;
    std::vector<Step> steps;
  };
  const Walk walks[] = {
      {"from the home banner",
       kPastTheGate,
       {{"HomeScreen", "homeCreateAccountTitle", "RegisterScreen"},
        {"RegisterScreen", "registerLoginAction", "LoginScreen"},
        {"LoginScreen", "loginForgotPassword", "ResetPasswordScreen"},
        {"ResetPasswordScreen", "", "LoginScreen"},
        {"LoginScreen", "", "RegisterScreen"},
        {"RegisterScreen", "", "HomeScreen"},
        {"HomeScreen", "homeAllServers", "ServersScreen"},
        {"ServersScreen", "", "HomeScreen"}}},
      {"from the settings",
       kPastTheGate,
       {{"SettingsScreen", "settingsCreateAccount", "RegisterScreen"},
        {"RegisterScreen", "registerLoginAction", "LoginScreen"},
        {"LoginScreen", "loginForgotPassword", "ResetPasswordScreen"},
        {"ResetPasswordScreen", "", "LoginScreen"},
        {"LoginScreen", "", "RegisterScreen"},
        {"RegisterScreen", "", "SettingsScreen"},
        {"SettingsScreen", "", "HomeScreen"}}},
      {"from the welcome screen",
       R"({"kelbo.privacy_accepted":true})",
       {{"WelcomeScreen", "welcomeLoginAction", "LoginScreen"},
        {"LoginScreen", "loginForgotPassword", "ResetPasswordScreen"},
        {"ResetPasswordScreen", "", "LoginScreen"}}},
      {"from the tools",
       kPastTheGate,
       {{"HomeScreen", "toolsSpeedTestTitle", "SpeedTestScreen"},
        {"SpeedTestScreen", "", "HomeScreen"},
        {"HomeScreen", "toolsGeoIpTitle", "GeoIpScreen"},
        {"GeoIpScreen", "", "HomeScreen"}}},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.name);
    Open(walk.preferences);
    ASSERT_TRUE(WaitFor([&] { return TopScreen(app().Windows()) == walk.steps[0].on; }, 15s) ||
                std::string(walk.steps[0].on) == "SettingsScreen");
    if (std::string(walk.steps[0].on) == "SettingsScreen") OpenSettings(false);
    if (std::string(walk.name) == "from the tools") {
      ASSERT_TRUE(ClickLaidOut(ControlWithText(Text("en", "homeTabTools"))));
      ASSERT_TRUE(WaitShows(Text("en", "toolsGeoIpTitle")));
    }
    int index = 0;
    for (const Step& step : walk.steps) {
      SCOPED_TRACE(std::string(step.on) + " step " + std::to_string(index++));
      ASSERT_TRUE(WaitFor([&] { return TopScreen(app().Windows()) == step.on; }, 5s))
          << "not on " << step.on << " but " << TopScreen(app().Windows());
      const std::string control = step.control;
      const bool clicked = control.empty()
                               ? ClickLaidOut(IsBackArrow)
                               : (control == "settingsCreateAccount"
                                      ? ClickRow(Text("en", control))
                                      : ClickLaidOut(ControlWithText(Text("en", control))));
      ASSERT_TRUE(clicked) << "no " << (control.empty() ? "back arrow" : control);
      EXPECT_TRUE(WaitFor([&] { return TopScreen(app().Windows()) == step.opens; }, 3s))
          << "one click on " << (control.empty() ? "the back arrow" : control) << " of " << step.on
          << " left " << TopScreen(app().Windows()) << " on top, not " << step.opens;
      if (HasFailure()) {
        app().Capture(std::string("first_click_missed_") + step.on);
        return;
      }
    }
    app().Quit();
  }
}

TEST_F(ShippedAppUi, TheKeyboardAloneReachesAndOperatesEveryControl) {
  Open(kPastTheGate);
  ASSERT_TRUE(WaitShows(Text("en", "homeSession"), 15s));
  // No window manager here: the keyboard goes to the window under the pointer.
  app().screen().MovePointer(240, 2);
  std::this_thread::sleep_for(300ms);

  // Each home tab: every control a Tab stop with its ring; Space opens the next tab.
  const char* tabs[] = {"homeTabVpn", "homeTabKillSwitch", "homeTabMultiHop", "homeTabTools"};
  for (int i = 0; i < 4; ++i) {
    ExpectEveryControlReachedWithTab(tabs[i]);
    if (i == 0) app().Capture("keyboard_1_vpn_tab_focus");
    if (i == 3) break;
    ASSERT_TRUE(TabTo(ControlWithText(Text("en", tabs[i + 1])))) << tabs[i + 1];
    app().screen().PressKey(XK_space);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(WaitShows(Text("en", "toolsGeoIpTitle")));
  ASSERT_TRUE(TabTo(ControlWithText(Text("en", "toolsSpeedTestTitle"))));
  app().Capture("keyboard_2_tools_focus");
  app().screen().PressKey(XK_Return);
  ASSERT_TRUE(WaitFor([&] { return StackPages(app().Windows()).size() == 2; }, 5s))
      << "Enter did not open the speed test";
  app().screen().PressKey(XK_Left, {XK_Alt_L});
  ASSERT_TRUE(WaitFor([&] { return StackPages(app().Windows()).size() == 1; }, 5s));

  // The server list: opened, walked and used from the keyboard.
  ASSERT_TRUE(TabTo(ControlWithText(Text("en", "homeTabVpn"))));
  app().screen().PressKey(XK_Return);
  ASSERT_TRUE(WaitShows(Text("en", "homeAllServers")));
  ASSERT_TRUE(TabTo(ControlWithText(Text("en", "homeAllServers"))));
  app().screen().PressKey(XK_Return);
  ASSERT_TRUE(WaitShows(Text("en", "serversTitle")));
  std::this_thread::sleep_for(400ms);
  ExpectEveryControlReachedWithTab("servers");
  app().Capture("keyboard_3_servers_focus");
  ASSERT_TRUE(TabTo(ControlWithText("France")));
  app().screen().PressKey(XK_Return);
  // The choice closes the list and connects there.
  EXPECT_TRUE(WaitFor([&] { return app().daemon().callCount("connect") == 1; }, 5s));
  ASSERT_TRUE(WaitFor([&] { return StackPages(app().Windows()).size() == 1; }, 5s));
  app().daemon().setState({{"phase", "idle"}});
  app().Capture("keyboard_4_back_home");

  // Settings: walked, then the language sheet opened with Enter.
  ASSERT_TRUE(TabTo([](const WidgetJson& n) {
    return IsControl(n) && n["w"] == 44 && n["y"].get<int>() < 80 && n["x"].get<int>() > 380;
  }));
  app().screen().PressKey(XK_Return);
  ASSERT_TRUE(WaitShows(Text("en", "settingsTitle")));
  std::this_thread::sleep_for(400ms);
  ExpectEveryControlReachedWithTab("settings");
  ASSERT_TRUE(TabTo(ControlWithText(Text("en", "settingsLanguage"))));
  app().Capture("keyboard_5_settings_focus");
  app().screen().PressKey(XK_space);
  EXPECT_TRUE(WaitShows(Text("en", "settingsLanguageSheetTitle"))) << "Space did not open it";
  app().Capture("keyboard_6_language_sheet");
}

}  // namespace
}  // namespace kelbo::uitest
