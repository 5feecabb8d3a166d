// Seeded random input on the shipped application: clicks (on controls and anywhere), drags, the
// wheel, keys (Tab, Escape, Return, Ctrl+A, Backspace, arrows, the back button) and text in
// several scripts, through the X server like a person's, in rounds that each start the launcher
// afresh in one of its first states. After every event the main loop must answer the probe
// within 2 s; the launcher must not end and GTK must report no critical fault. The walk keeps
// going back home so that it reaches the screens behind it, and counts the screens it saw.
//
// KELBO_MONKEY_SEED repeats a walk (each run prints its seed); KELBO_MONKEY_EVENTS sets the
// events per round and KELBO_MONKEY_MINUTES the length of the whole run (bench/monkey runs it
// for half an hour).
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/shipped_ui/shipped_app.h"

namespace kelbo::uitest {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 2s;

// The first states a round starts from.
struct Start {
  const char* name;
  std::optional<std::string> preferences;
};
const Start kStarts[] = {
    {"home", R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true})"},
    {"first start", std::nullopt},
    {"welcome", R"({"kelbo.privacy_accepted":true})"},
    {"home in Arabic",
     R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true,"kelbo.app_locale":"ar"})"},
    {"home in Korean",
     R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true,"kelbo.app_locale":"ko"})"},
};

// What is typed: e-mail-like text and words in several scripts.
const char* const kTexts[] = {
    "person@example.com", "Secret pass-1", "a",   " ",      "مرحبا بالعالم",    "안녕하세요 여러분",
    "नमस्ते दुनिया",         "Ünïcødé ß",     "123", "日本語", "\xF0\x9F\x99\x82", "שלום",
};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return std::strtoull(value, nullptr, 10);
}

// The router's stack: the first stack in the window; its last child is the page on top.
std::vector<const WidgetJson*> Pages(const WidgetJson& windows) {
  auto stacks = FindWidgets(windows, HasType("gtkmm__GtkStack"));
  if (stacks.empty()) return {};
  std::vector<const WidgetJson*> pages;
  for (const auto& child : (*stacks.front())["children"]) pages.push_back(&child);
  return pages;
}

// The screen a page holds, by its name (a page may wrap its screen).
std::string ScreenOf(const WidgetJson& page) {
  auto named = FindWidgets(
      page, [](const WidgetJson& n) { return n["name"].get<std::string>().ends_with("Screen"); });
  return (named.empty() ? page : *named.front())["name"].get<std::string>();
}

// The screen on top of the router's stack.
std::string TopPage(const WidgetJson& windows) {
  const auto pages = Pages(windows);
  if (pages.empty()) return "";
  return ScreenOf(*pages.back());
}

// Lines of the launcher's output that report a critical fault of GTK, GLib or GObject.
std::vector<std::string> Criticals(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-CRITICAL **") != std::string::npos) found.push_back(line);
  }
  return found;
}

class Monkey {
 public:
  Monkey(ShippedApp& app, std::mt19937_64& random) : app_(app), random_(random) {}

  // One event; false (with `failure` set) when the application stopped answering or ended.
  bool Step(int index) {
    const WidgetJson tree = last_;
    const auto geometry = app_.screen().GeometryOf(app_.window());
    std::string what;
    const int roll = Pick(100);
    auto randomPoint = [&] {
      return Point{geometry.x + Pick(geometry.width), geometry.y + Pick(geometry.height)};
    };
    if (roll < 30) {
      // A control on screen, or anywhere in the window.
      auto controls = FindWidgets(tree, [&](const WidgetJson& n) {
        const int x = n["x"].get<int>(), y = n["y"].get<int>();
        return n["shown"].get<bool>() && n["sensitive"].get<bool>() &&
               (n["canFocus"].get<bool>() ||
                n["type"].get<std::string>().find("EventBox") != std::string::npos) &&
               n["w"].get<int>() > 2 && x >= geometry.x && y >= geometry.y &&
               x + n["w"].get<int>() <= geometry.x + geometry.width &&
               y + n["h"].get<int>() <= geometry.y + geometry.height;
      });
      Point p = randomPoint();
      if (!controls.empty() && Pick(4) != 0) {
        const WidgetJson& c = *controls[static_cast<std::size_t>(Pick(controls.size()))];
        p = Point{c["x"].get<int>() + Pick(c["w"].get<int>()),
                  c["y"].get<int>() + Pick(c["h"].get<int>())};
        what = "click on " + c["type"].get<std::string>() + " \"" + c["text"].get<std::string>() +
               "\"";
      } else {
        what = "click";
      }
      what += " at " + std::to_string(p.x) + "," + std::to_string(p.y);
      app_.screen().Click(p.x, p.y);
    } else if (roll < 35) {
      const Point from = randomPoint(), to = randomPoint();
      what = "drag " + std::to_string(from.x) + "," + std::to_string(from.y) + " to " +
             std::to_string(to.x) + "," + std::to_string(to.y);
      app_.screen().MovePointer(from.x, from.y);
      app_.screen().PressButton(1);
      for (int step = 1; step <= 6; ++step) {
        app_.screen().MovePointer(from.x + (to.x - from.x) * step / 6,
                                  from.y + (to.y - from.y) * step / 6);
        std::this_thread::sleep_for(15ms);
      }
      app_.screen().ReleaseButton(1);
    } else if (roll < 43) {
      const Point p = randomPoint();
      const unsigned button = 4 + static_cast<unsigned>(Pick(4));  // up, down, left, right
      const int turns = 1 + Pick(5);
      what = "wheel " + std::to_string(button) + " x" + std::to_string(turns) + " at " +
             std::to_string(p.x) + "," + std::to_string(p.y);
      for (int i = 0; i < turns; ++i) app_.screen().Click(p.x, p.y, button);
    } else if (roll < 53 && EditAField(tree, what)) {
      // Done: a field filled in and edited as a person does.
    } else if (roll < 73) {
      struct Key {
        const char* name;
        unsigned long sym;
        std::vector<unsigned long> modifiers;
      };
      static const Key keys[] = {
          {"Tab", XK_Tab, {}},
          {"Tab", XK_Tab, {}},
          {"Shift+Tab", XK_Tab, {XK_Shift_L}},
          {"Escape", XK_Escape, {}},
          {"Return", XK_Return, {}},
          {"space", XK_space, {}},
          {"BackSpace", XK_BackSpace, {}},
          {"Delete", XK_Delete, {}},
          {"Ctrl+A", XK_a, {XK_Control_L}},
          {"Ctrl+A", XK_a, {XK_Control_L}},
          {"Left", XK_Left, {}},
          {"Right", XK_Right, {}},
          {"Up", XK_Up, {}},
          {"Down", XK_Down, {}},
          {"Home", XK_Home, {}},
          {"End", XK_End, {}},
          {"Page_Down", XK_Page_Down, {}},
          {"Alt+Left", XK_Left, {XK_Alt_L}},
          {"Shift+Left", XK_Left, {XK_Shift_L}},
          {"Ctrl+Z", XK_z, {XK_Control_L}},
          {"Ctrl+X", XK_x, {XK_Control_L}},
          {"Ctrl+V", XK_v, {XK_Control_L}},
      };
      const Key& key = keys[Pick(std::size(keys))];
      what = std::string("key ") + key.name;
      app_.screen().PressKey(key.sym, key.modifiers);
    } else if (roll < 88) {
      const std::string text = kTexts[Pick(std::size(kTexts))];
      what = "type \"" + text + "\"";
      app_.screen().TypeText(text);
    } else if (roll < 93) {
      what = "back button";
      const Point p = randomPoint();
      app_.screen().Click(p.x, p.y, 8);
    } else {
      what = "pause";
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + Pick(600)));
    }
    Remember(index, what);
    return Check();
  }

  // A field on screen clicked, typed into and edited: the text selected whole or in part and
  // typed over, or taken back with Backspace. False when no field is on screen.
  bool EditAField(const WidgetJson& tree, std::string& what) {
    auto entries = FindWidgets(tree, [](const WidgetJson& n) {
      return n["shown"].get<bool>() && n["sensitive"].get<bool>() && n["w"].get<int>() > 2 &&
             n["type"].get<std::string>().find("Entry") != std::string::npos;
    });
    if (entries.empty()) return false;
    const WidgetJson& entry = *entries[static_cast<std::size_t>(Pick(entries.size()))];
    const Point p{entry["x"].get<int>() + Pick(entry["w"].get<int>()),
                  entry["y"].get<int>() + Pick(entry["h"].get<int>())};
    const std::string text = kTexts[Pick(std::size(kTexts))];
    const std::string over = kTexts[Pick(std::size(kTexts))];
    app_.screen().Click(p.x, p.y);
    app_.screen().TypeText(text);
    what = "edit the field at " + std::to_string(p.x) + "," + std::to_string(p.y) + ": type \"" +
           text + "\", ";
    switch (Pick(4)) {
      case 0:
        what += "Ctrl+A";
        app_.screen().PressKey(XK_a, {XK_Control_L});
        break;
      case 1:
        what += "Shift+Left x2";
        app_.screen().PressKey(XK_Left, {XK_Shift_L});
        app_.screen().PressKey(XK_Left, {XK_Shift_L});
        break;
      case 2:
        what += "Shift+Home";
        app_.screen().PressKey(XK_Home, {XK_Shift_L});
        break;
      default:
        what += "BackSpace";
        app_.screen().PressKey(XK_BackSpace);
        break;
    }
    what += ", type \"" + over + "\"";
    app_.screen().TypeText(over);
    return true;
  }

  // Back towards home: the back button and Escape until the home screen is on top (or the
  // round started below it).
  bool GoHome(int index) {
    for (int i = 0; i < 12; ++i) {
      if (TopPage(last_) == "HomeScreen" && Pages(last_).size() == 1) return true;
      const auto geometry = app_.screen().GeometryOf(app_.window());
      if (i % 3 == 2) {
        Remember(index, "home: key Escape");
        app_.screen().PressKey(XK_Escape);
      } else {
        Remember(index, "home: back button");
        app_.screen().Click(geometry.x + geometry.width / 2, geometry.y + geometry.height / 2, 8);
      }
      std::this_thread::sleep_for(150ms);
      if (!Check()) return false;
    }
    return true;
  }

  // The heartbeat and the launcher's state after an event.
  bool Check() {
    if (auto status = app_.Exited()) {
      failure_ = "the launcher ended with status " + std::to_string(*status);
      return false;
    }
    auto windows = app_.WindowsWithin(kHeartbeat);
    if (!windows) {
      if (auto status = app_.Exited()) {
        failure_ = "the launcher ended with status " + std::to_string(*status);
      } else {
        failure_ = "the main loop did not answer within 2 s";
      }
      return false;
    }
    if (!windows->empty()) last_ = std::move(*windows);
    const std::string top = TopPage(last_);
    if (!top.empty()) screens_.insert(top);
    const auto criticals = Criticals(app_.LauncherOutput());
    if (!criticals.empty()) {
      failure_ = "GTK reported: " + criticals.front();
      return false;
    }
    return true;
  }

  bool AtHome() const { return TopPage(last_) == "HomeScreen" && Pages(last_).size() == 1; }
  const std::set<std::string>& screens() const { return screens_; }
  const std::string& failure() const { return failure_; }
  std::string Recent() const {
    std::string all;
    for (const auto& line : recent_) all += "  " + line + "\n";
    return all;
  }

 private:
  int Pick(std::size_t bound) {
    if (bound == 0) return 0;
    return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_));
  }
  int Pick(int bound) { return Pick(static_cast<std::size_t>(std::max(bound, 0))); }
  void Remember(int index, const std::string& what) {
    recent_.push_back(std::to_string(index) + " [" + TopPage(last_) + "] " + what);
    if (recent_.size() > 40) recent_.pop_front();
  }

  ShippedApp& app_;
  std::mt19937_64& random_;
  WidgetJson last_ = WidgetJson::array();
  std::set<std::string> screens_;
  std::deque<std::string> recent_;
  std::string failure_;
};

TEST(ShippedAppMonkey, RandomInputNeverFreezesOrCrashesTheApplication) {
  const std::uint64_t seed = EnvNumber("KELBO_MONKEY_SEED", std::random_device{}());
  const int perRound = static_cast<int>(EnvNumber("KELBO_MONKEY_EVENTS", 50));
  const auto minutes = EnvNumber("KELBO_MONKEY_MINUTES", 0);
  const int firstRound = static_cast<int>(EnvNumber("KELBO_MONKEY_ROUND", 0));
  const int rounds = static_cast<int>(EnvNumber("KELBO_MONKEY_ROUNDS", 2));
  std::cout << "monkey seed " << seed << " (repeat with KELBO_MONKEY_SEED=" << seed << ")"
            << std::endl;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);

  std::set<std::string> screens;
  std::map<std::string, int> opened;
  std::vector<std::string> findings;
  long events = 0;
  int round = firstRound;
  for (;; ++round) {
    if (minutes ? std::chrono::steady_clock::now() >= end : round >= firstRound + rounds) break;
    // Each round its own stream of numbers, so that one round can be repeated alone.
    std::mt19937_64 random(seed + static_cast<std::uint64_t>(round));
    const Start& start = kStarts[round == 0 ? 0 : random() % std::size(kStarts)];
    ShippedApp app(start.preferences);
    app.Start();
    Monkey monkey(app, random);
    // A pointer resting over the window, as a person's would (no window manager gives it the
    // keyboard otherwise).
    const auto geometry = app.screen().GeometryOf(app.window());
    app.screen().MovePointer(geometry.x + geometry.width / 2, geometry.y + 2);
    ASSERT_TRUE(WaitFor([&] { return monkey.Check() && !monkey.screens().empty(); }, 20s))
        << monkey.failure();
    int sinceHome = 0;
    for (int i = 0; i < perRound; ++i, ++events) {
      bool ok = monkey.Step(i);
      sinceHome = monkey.AtHome() ? 0 : sinceHome + 1;
      // Back home now and then, so that the walk reaches what lies behind other screens.
      if (ok && sinceHome > 25) {
        ok = monkey.GoHome(i);
        sinceHome = 0;
      }
      if (!ok) {
        const std::string shot =
            "monkey_finding_" + std::to_string(seed) + "_" + std::to_string(round);
        app.Capture(shot);
        std::ostringstream finding;
        finding << monkey.failure() << "\n  seed " << seed << ", round " << round << " ("
                << start.name << "), event " << i << "; repeat with KELBO_MONKEY_SEED=" << seed
                << " KELBO_MONKEY_ROUND=" << round
                << " KELBO_MONKEY_ROUNDS=1 KELBO_MONKEY_EVENTS=" << perRound << "; screenshot "
                << shot << ".png; the last events:\n"
                << monkey.Recent() << "  launcher:\n"
                << app.LauncherOutput();
        findings.push_back(finding.str());
        std::cout << "monkey finding: " << findings.back() << std::endl;
        break;
      }
    }
    screens.insert(monkey.screens().begin(), monkey.screens().end());
    std::istringstream lines(app.Opened());
    for (std::string line; std::getline(lines, line);) ++opened[line];
    app.Quit();
    // A short run stops at its first finding; a long one goes on to find more.
    if (!findings.empty() && !minutes) break;
  }
  std::string list;
  for (const auto& s : screens) list += (list.empty() ? "" : ", ") + s;
  std::cout << "monkey: " << events << " events in " << round - firstRound << " rounds, "
            << screens.size() << " screens reached: " << list << "; " << findings.size()
            << " findings" << std::endl;
  for (const auto& [what, count] : opened) {
    std::cout << "monkey: handed to the desktop's opener " << count << "x: " << what << std::endl;
  }
  for (const auto& finding : findings) ADD_FAILURE() << finding;
  // The walk does get about: beyond the screen it starts on.
  EXPECT_GE(screens.size(), 2u) << list;
}

}  // namespace
}  // namespace kelbo::uitest
