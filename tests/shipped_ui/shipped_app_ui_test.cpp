#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "tests/shipped_ui/shipped_app.h"

namespace kelbo::uitest {
namespace {

using namespace std::chrono_literals;

void Print(const WidgetJson& n, int depth) {
  if (n["w"].get<int>() <= 0 && n["children"].empty()) return;
  std::cout << std::string(depth * 2, ' ') << n["type"].get<std::string>() << " '"
            << n["name"].get<std::string>() << "' \"" << n["text"].get<std::string>() << "\""
            << (n["shown"].get<bool>() ? " shown" : "") << (n["rtl"].get<bool>() ? " rtl" : "")
            << (n["canFocus"].get<bool>() ? " focusable" : "") << " @" << n["x"] << "," << n["y"]
            << " " << n["w"] << "x" << n["h"] << "\n";
  for (const auto& c : n["children"]) Print(c, depth + 1);
}

TEST(ShippedAppUi, Explore) {
  ShippedApp app(R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true})");
  app.Start();
  ASSERT_TRUE(app.WaitForLog("T4R-85: Home seeding", 20s)) << app.Log();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(app.ClickShown(HasText("Tools")));
  std::this_thread::sleep_for(1s);
  for (const auto& w : app.Windows()) Print(w, 0);
  app.Capture("explore");
  ASSERT_TRUE(app.ClickShown(HasText("Speed Test")));
  std::this_thread::sleep_for(1s);
  std::cout << "UNDER " << app.Windows()[0]["underPointer"].dump() << "\n";
  app.Capture("explore2");
  std::cout << app.Log();
}

}  // namespace
}  // namespace kelbo::uitest
