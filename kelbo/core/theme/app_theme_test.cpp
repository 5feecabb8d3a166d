/*
 * Pins the dark palette as CSS colour text and checks that the page rule of the generated sheet
 * carries it, without needing a display.
 */
#include "kelbo/core/theme/app_theme.h"

#include <gtest/gtest.h>

namespace kelbo::app {
namespace {

TEST(AppTheme, DarkColours) {
  const auto& t = AppTheme::dark();
  EXPECT_TRUE(t.dark);
  EXPECT_EQ(t.designGeneration, 3);
  EXPECT_EQ(cssColour(t.pageBackground), "#0B0F1A");
  EXPECT_EQ(cssColour(t.colours.primary), "#5B7CFA");
  EXPECT_EQ(cssColour(t.colours.onPrimary), "#000000");
  EXPECT_EQ(cssColour(t.colours.secondary), "#03DAC6");
  EXPECT_EQ(cssColour(t.colours.error), "#FF5C5C");
  EXPECT_EQ(cssColour(t.colours.surface), "#161B2B");
  EXPECT_EQ(cssColour(t.colours.onSurface), "#FFFFFF");
  EXPECT_EQ(cssColour(t.colours.background), "#121212");
  EXPECT_EQ(cssColour(t.colours.onBackground), "#FFFFFF");
  const std::string css = themeCss(t);
  // Matched as exact text, so a change of spacing or order in the root rule of themeCss fails here
  // too.
  EXPECT_NE(css.find(".kelbo-app { background-color: #0B0F1A; color: #FFFFFF; }"),
            std::string::npos);
}

}  // namespace
}  // namespace kelbo::app
