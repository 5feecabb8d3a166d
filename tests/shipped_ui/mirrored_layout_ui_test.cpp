// Every screen a person reaches, in Arabic against its English layout mirrored: the shipped
// launcher is walked through the same screens once in each language, and each widget whose
// parent has the same width in both must sit in Arabic where the English one sits seen in a
// mirror: at the mirrored place when it is as wide in both, else (sized by its own text) held
// to the mirrored edge, or centred where the English one is. What is drawn rather than laid out
// (the onboarding's page dots) is compared by its pixels. Screenshots of both walks go to the
// artefacts folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "tests/shipped_ui/shipped_app.h"

namespace kelbo::uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kTolerance = 3;

// The page on top of the router's stack: the last child of the first stack in the window.
const WidgetJson* TopPage(const WidgetJson& windows) {
  auto stacks = FindWidgets(windows, HasType("gtkmm__GtkStack"));
  if (stacks.empty() || (*stacks.front())["children"].empty()) return nullptr;
  return &(*stacks.front())["children"].back();
}

size_t Depth(const WidgetJson& windows) {
  auto stacks = FindWidgets(windows, HasType("gtkmm__GtkStack"));
  return stacks.empty() ? 0 : (*stacks.front())["children"].size();
}

// One screen as shown: its page's widgets, the window's width, and the columns of the
// onboarding's page dots that are drawn in full white (empty on other screens).
struct Shown {
  WidgetJson page;
  int windowX = 0;
  int windowWidth = 0;
  std::vector<int> dotColumns;
};

int ShownChildren(const WidgetJson& node) {
  int n = 0;
  for (const auto& child : node["children"]) n += child["shown"].get<bool>() ? 1 : 0;
  return n;
}

// Walks `en` and `ar` side by side (the same structure in both languages) and lists the widgets
// not where the mirror puts them.
void CompareMirrored(const WidgetJson& en, const WidgetJson& ar, const WidgetJson* enParent,
                     const WidgetJson* arParent, std::vector<std::string>& out, int& compared) {
  if (en["type"] != ar["type"]) return;
  const bool shown = en["shown"].get<bool>() && ar["shown"].get<bool>();
  if (!shown) return;
  const int w = en["w"].get<int>();
  const bool sameWidth = std::abs(w - ar["w"].get<int>()) <= 1 && w > 1;
  if (w > 1 && ar["w"].get<int>() > 1 && enParent != nullptr && arParent != nullptr &&
      std::abs((*enParent)["w"].get<int>() - (*arParent)["w"].get<int>()) <= 1) {
    const int parentWidth = (*enParent)["w"].get<int>();
    // The gaps to the parent's left and right edges.
    const int enLeft = en["x"].get<int>() - (*enParent)["x"].get<int>();
    const int enRight = parentWidth - enLeft - w;
    const int arLeft = ar["x"].get<int>() - (*arParent)["x"].get<int>();
    const int arRight = parentWidth - arLeft - ar["w"].get<int>();
    std::string wrong;
    if (sameWidth) {
      if (std::abs(arLeft - enRight) > kTolerance) {
        wrong = "at " + std::to_string(arLeft) + " from the left, mirrored English at " +
                std::to_string(enRight);
      }
    } else if (enLeft < 0 || enRight < 0 || std::max(enLeft, enRight) <= 2 ||
               ShownChildren(*enParent) != 1) {
      // Wider than its parent (scrolled content), filling it, or placed after siblings sized
      // by their own texts: nothing to tell an edge by.
    } else if (std::abs(enLeft - enRight) <= 2) {
      // Centred in English, sized by its own text: centred in Arabic too.
      if (std::abs(arLeft - arRight) > 2 + kTolerance) {
        wrong = "centred in English, " + std::to_string(arLeft) + " and " +
                std::to_string(arRight) + " from the edges in Arabic";
      }
    } else if (enLeft < enRight) {
      // Held at the reading start: the right edge in Arabic.
      if (std::abs(arRight - enLeft) > kTolerance) {
        wrong = "at the reading start in English (" + std::to_string(enLeft) + "), " +
                std::to_string(arRight) + " from the right in Arabic";
      }
    } else if (std::abs(arLeft - enRight) > kTolerance) {
      wrong = "at the reading end in English (" + std::to_string(enRight) + "), " +
              std::to_string(arLeft) + " from the left in Arabic";
    }
    ++compared;
    if (!wrong.empty()) {
      out.push_back(en["type"].get<std::string>() + " \"" + ar["text"].get<std::string>() + "\" " +
                    std::to_string(ar["w"].get<int>()) + " wide: " + wrong);
    }
  }
  const auto& ec = en["children"];
  const auto& ac = ar["children"];
  if (ec.size() != ac.size()) return;
  // A text fitted to its line is drawn scaled and centred by its box, wherever it is allocated.
  if (en["name"] == "FitText") return;
  for (size_t i = 0; i < ec.size(); ++i) {
    CompareMirrored(ec[i], ac[i], &en, &ar, out, compared);
  }
}

class MirroredLayoutUi : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app_ && HasFailure()) {
      std::cerr << "diagnostic log:\n" << app_->Log() << "launcher:\n" << app_->LauncherOutput();
    }
  }

  void Open(const std::string& code) {
    app_.reset();
    app_ = std::make_unique<ShippedApp>(
        R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true,"kelbo.app_locale":")" + code +
        "\"}");
    app_->Start();
  }
  ShippedApp& app() { return *app_; }

  bool WaitShows(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    WidgetJson tree;
    return app().WaitForShown(HasText(text), timeout, tree) != nullptr;
  }

  // Takes the top page once its slide and fades have settled, with a screenshot.
  void Keep(const std::string& code, const std::string& name) {
    std::this_thread::sleep_for(700ms);
    const WidgetJson tree = app().Windows();
    const WidgetJson* page = TopPage(tree);
    ASSERT_NE(page, nullptr) << name;
    Shown shot;
    shot.page = *page;
    shot.windowX = tree.front()["x"].get<int>();
    shot.windowWidth = tree.front()["w"].get<int>();
    shot.dotColumns = DotColumns(*page, shot.windowX, tree.front()["y"].get<int>());
    shots_[code][name] = std::move(shot);
    app().Capture("mirrored_" + code + "_" + name);
  }

  // The onboarding's page dots: the one row of pills, 8 high, and the columns along its middle
  // that are drawn in full white (the current step's pill).
  std::vector<int> DotColumns(const WidgetJson& page, int windowX, int windowY) {
    std::vector<int> out;
    auto rows = FindWidgets(page, [](const WidgetJson& n) {
      return n["shown"].get<bool>() && n["h"].get<int>() == 8 && n["w"].get<int>() >= 40 &&
             n["children"].empty() && n["type"] == "gtkmm__GtkWidget";
    });
    if (rows.size() != 1) return out;
    const WidgetJson& row = *rows.front();
    const int y = row["y"].get<int>() - windowY + 4;
    for (int x = row["x"].get<int>() - windowX;
         x < row["x"].get<int>() - windowX + row["w"].get<int>(); ++x) {
      const auto p = app().screen().PixelAt(app().window(), x, y);
      if (p && p->r > 245 && p->g > 245 && p->b > 245) out.push_back(x);
    }
    return out;
  }

  void Click(const std::string& code, const std::string& key) {
    ASSERT_TRUE(app().ClickShown(ControlWithText(CatalogText(code, key)))) << key;
  }

  void Back(size_t depth) {
    app().screen().Click(240, 600, 8);
    ASSERT_TRUE(WaitFor([&] { return Depth(app().Windows()) == depth; }, 5s));
  }

  // The screens before the home screen: welcome, the account forms, the onboarding steps.
  void WalkFirstStart(const std::string& code) {
    app_.reset();
    app_ = std::make_unique<ShippedApp>(R"({"kelbo.app_locale":")" + code + "\"}");
    app_->Start();
    ASSERT_TRUE(WaitShows(CatalogText(code, "privacyAccept"), 15s));
    Keep(code, "privacy");
    Click(code, "privacyAccept");
    ASSERT_TRUE(WaitShows(CatalogText(code, "welcomeLoginPrompt"), 5s));
    Keep(code, "welcome");
    Click(code, "welcomeLoginAction");
    ASSERT_TRUE(WaitShows(CatalogText(code, "loginForgotPassword")));
    Keep(code, "login");
    ASSERT_TRUE(app().ClickShown(HasText(CatalogText(code, "loginForgotPassword"))));
    ASSERT_TRUE(WaitShows(CatalogText(code, "resetTitle")));
    Keep(code, "reset");
    Back(2);
    Back(1);
    Click(code, "welcomeContinue");
    for (int step = 1; step <= 4; ++step) {
      ASSERT_TRUE(WaitShows(CatalogText(code, "onboarding" + std::to_string(step) + "Title")));
      Keep(code, "onboarding_" + std::to_string(step));
      if (step < 4) Click(code, "onboardingNext");
    }
  }

  // The home screen's tabs and every screen they open.
  void WalkHome(const std::string& code, bool rtl) {
    Open(code);
    ASSERT_TRUE(WaitShows(CatalogText(code, "homeSession"), 15s));
    Keep(code, "home_vpn");
    ASSERT_TRUE(app().ClickShown(HasText(CatalogText(code, "homeAllServers"))));
    ASSERT_TRUE(WaitFor([&] { return Depth(app().Windows()) == 2; }, 5s));
    Keep(code, "servers");
    Back(1);
    ASSERT_TRUE(app().ClickShown(HasText(CatalogText(code, "homeCreateAccountTitle"))));
    ASSERT_TRUE(WaitFor([&] { return Depth(app().Windows()) == 2; }, 5s));
    Keep(code, "register");
    Back(1);
    {
      WidgetJson tree;
      const WidgetJson* gear = app().WaitForShown(
          [&](const WidgetJson& n) {
            const int x = n["x"].get<int>() - tree.front()["x"].get<int>();
            return n["type"] == "gtkmm__GtkEventBox" && n["w"] == 44 && n["h"] == 44 &&
                   n["y"].get<int>() - tree.front()["y"].get<int>() < 80 &&
                   (rtl ? x < 100 : x > 380);
          },
          5s, tree);
      ASSERT_TRUE(gear) << "no settings button";
      const Point p = CentreOf(*gear);
      app().screen().Click(p.x, p.y);
      ASSERT_TRUE(WaitShows(CatalogText(code, "settingsTitle")));
      Keep(code, "settings");
      Back(1);
    }
    Click(code, "homeTabKillSwitch");
    ASSERT_TRUE(WaitShows(CatalogText(code, "killSwitchDisabled")));
    Keep(code, "home_kill_switch");
    Click(code, "homeTabMultiHop");
    ASSERT_TRUE(WaitShows(CatalogText(code, "multiHopChooseServers")));
    Keep(code, "home_multi_hop");
    Click(code, "homeTabTools");
    ASSERT_TRUE(WaitShows(CatalogText(code, "toolsGeoIpTitle")));
    Keep(code, "home_tools");
    ASSERT_TRUE(app().ClickShown(HasText(CatalogText(code, "toolsSpeedTestTitle"))));
    ASSERT_TRUE(WaitShows(CatalogText(code, "speedTestEndpointIp")));
    Keep(code, "speed_test");
    Back(1);
    ASSERT_TRUE(app().ClickShown(HasText(CatalogText(code, "toolsGeoIpTitle"))));
    ASSERT_TRUE(WaitFor([&] { return Depth(app().Windows()) == 2; }, 5s));
    Keep(code, "geo_ip");
    Back(1);
  }

  // Every screen taken in both languages, each compared.
  void ExpectMirrored() {
    const auto& en = shots_["en"];
    const auto& ar = shots_["ar"];
    ASSERT_FALSE(en.empty());
    for (const auto& [name, enShot] : en) {
      SCOPED_TRACE(name);
      auto it = ar.find(name);
      ASSERT_NE(it, ar.end());
      const Shown& arShot = it->second;
      ASSERT_EQ(enShot.windowWidth, arShot.windowWidth);
      std::vector<std::string> wrong;
      int compared = 0;
      CompareMirrored(enShot.page, arShot.page, nullptr, nullptr, wrong, compared);
      std::cout << name << ": " << compared << " widgets compared\n";
      std::string all;
      for (const auto& w : wrong) all += "\n  " + w;
      EXPECT_TRUE(wrong.empty()) << "not mirrored:" << all;
      ASSERT_EQ(enShot.dotColumns.empty(), arShot.dotColumns.empty());
      if (!enShot.dotColumns.empty()) {
        // The current step's pill, seen in a mirror.
        const int enLeft = enShot.dotColumns.front(), enRight = enShot.dotColumns.back();
        const int arLeft = arShot.dotColumns.front(), arRight = arShot.dotColumns.back();
        EXPECT_NEAR(arLeft, enShot.windowWidth - 1 - enRight, kTolerance) << "page dots";
        EXPECT_NEAR(arRight, enShot.windowWidth - 1 - enLeft, kTolerance) << "page dots";
      }
    }
  }

  std::unique_ptr<ShippedApp> app_;
  std::map<std::string, std::map<std::string, Shown>> shots_;
};

// Privacy gate, welcome, the account forms and the onboarding steps.
TEST_F(MirroredLayoutUi, FirstStartScreensInArabicAreTheEnglishLayoutMirrored) {
  for (const char* code : {"en", "ar"}) {
    SCOPED_TRACE(code);
    WalkFirstStart(code);
    if (HasFatalFailure()) return;
  }
  app_.reset();
  // The page dots were found on each onboarding step.
  for (int step = 1; step <= 4; ++step) {
    const std::string name = "onboarding_" + std::to_string(step);
    ASSERT_TRUE(shots_["en"].contains(name));
    EXPECT_FALSE(shots_["en"].at(name).dotColumns.empty()) << name;
  }
  ExpectMirrored();
}

// The home screen's tabs and what they open: server list, account, settings, the tools.
TEST_F(MirroredLayoutUi, HomeScreensInArabicAreTheEnglishLayoutMirrored) {
  for (const char* code : {"en", "ar"}) {
    SCOPED_TRACE(code);
    WalkHome(code, std::string(code) == "ar");
    if (HasFatalFailure()) return;
  }
  app_.reset();
  ExpectMirrored();
}

}  // namespace
}  // namespace kelbo::uitest
