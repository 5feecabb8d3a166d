/*
 * Pins the components' formulas to numbers worked out by hand, and the press state to sequences of
 * gestures. Tables serve functions with many distinct inputs, and loops check properties that must
 * hold across a whole animation. Comparisons with a tolerance are used where sines or cancelling
 * terms leave rounding errors.
 */
#include "kelbo/presentation/widgets/widget_math.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kelbo/presentation/widgets/press_state.h"

namespace kelbo::app::ui {
namespace {

TEST(FrostedBar, StrengthFollowsTheScrollOffset) {
  struct Case {
    std::optional<double> offset;
    double sigma, fill, border;
  } cases[] = {
      {std::nullopt, 0, 0, 0},  // a controller with no position counts as offset 0
      {0, 0, 0, 0},
      {10, 9, 0.03, 0.04},
      {20, 18, 0.06, 0.08},
      {250, 18, 0.06, 0.08},
      {-15, 0, 0, 0},  // overscroll above the top
  };
  for (const auto& c : cases) {
    const FrostParams p = frostedBarParams(c.offset);
    // A missing offset is printed as -1 in the failure message.
    EXPECT_DOUBLE_EQ(p.sigma, c.sigma) << c.offset.value_or(-1);
    EXPECT_DOUBLE_EQ(p.fillAlpha, c.fill) << c.offset.value_or(-1);
    EXPECT_DOUBLE_EQ(p.borderAlpha, c.border) << c.offset.value_or(-1);
  }
}

TEST(BlurHeader, HeightForAddsTheTopInsetAndTheBottomPart) {
  // 24 + 52 = 76, and a bottom part of 48 makes it 124.
  EXPECT_DOUBLE_EQ(blurHeaderHeight(24, std::nullopt), 76);
  EXPECT_DOUBLE_EQ(blurHeaderHeight(24, 48), 124);
  EXPECT_DOUBLE_EQ(blurHeaderHeight(0, std::nullopt), 52);
}

TEST(TabScrollView, BodyFillsTheVisibleHeightButNeverGoesNegative) {
  // 860 - (16 + 44) = 800; in the next case 30 - 60 would be -30, which is held at 0.
  EXPECT_DOUBLE_EQ(tabScrollBodyMinHeight(860, 16), 800);
  EXPECT_DOUBLE_EQ(tabScrollBodyMinHeight(30, 16), 0);
}

TEST(StableInsets, BottomInsetThatShrinksIsKept) {
  EdgeInsets seen;
  std::vector<double> handedOn;
  // The inset appears and goes away again; the last step must still hand on 34.
  for (double bottom : {0.0, 34.0, 0.0}) {
    seen = growInsets(seen, EdgeInsets{0, 0, 0, bottom});
    handedOn.push_back(seen.bottom);
  }
  EXPECT_EQ(handedOn, (std::vector<double>{0, 34, 34}));
  // Each side grows on its own.
  EXPECT_EQ(growInsets({1, 5, 0, 2}, {3, 0, 4, 1}), (EdgeInsets{3, 5, 4, 2}));
}

TEST(CountryFlagAvatar, ReadsTheCode) {
  struct Case {
    const char* code;
    std::optional<std::string> flag;
    std::string letter;
  } cases[] = {
      {" de ", "de", ""},         {"DE", "de", ""},
      {"EUR", std::nullopt, "E"}, {"", std::nullopt, "?"},
      {"   ", std::nullopt, "?"}, {"x", std::nullopt, "X"},
      {"1a", std::nullopt, "1"},  {"\xC3\xA9t\xC3\xA9", std::nullopt, "\xC3\xA9"},
  };
  // The cases cover trimming, lower-casing, a length other than two, a digit among two characters,
  // and blank input. In the last one the first character takes two bytes, which are both kept and
  // not upper-cased.
  for (const auto& c : cases) {
    const AvatarContent a = avatarContent(c.code);
    EXPECT_EQ(a.flagCode, c.flag) << c.code;
    EXPECT_EQ(a.letter, c.letter) << c.code;
  }
}

TEST(AnimatedGradientBackground, MotionStaysOnItsCircleAndNeverShrinksBelow115) {
  for (int i = 0; i <= 1000; ++i) {
    const BackgroundMotion m = backgroundMotion(i / 1000.0);
    EXPECT_GE(m.scale, 1.15);
    // dx and dy are the sine and cosine of one angle times 24, so their distance from the centre
    // is the same throughout.
    EXPECT_NEAR(std::hypot(m.dx, m.dy), 24, 1e-9);
  }
  const BackgroundMotion q = backgroundMotion(0.25);
  // A quarter turn makes the sine 1: 1.24 + 0.09 = 1.33, with the full 24 sideways and nothing
  // vertically.
  EXPECT_NEAR(q.scale, 1.33, 1e-12);
  EXPECT_NEAR(q.dx, 24, 1e-12);
  EXPECT_NEAR(q.dy, 0, 1e-12);
}

TEST(SplashLogo, LookAtTheEndsOfItsAnimations) {
  const SplashLook start = splashLook(0, 0);
  EXPECT_DOUBLE_EQ(start.opacity, 0);
  EXPECT_NEAR(start.scale, 0, 1e-12);
  const SplashLook rest = splashLook(1, 0);
  EXPECT_DOUBLE_EQ(rest.opacity, 1);
  EXPECT_DOUBLE_EQ(rest.scale, 1);
  EXPECT_DOUBLE_EQ(rest.glowAlpha, 0.25);
  EXPECT_DOUBLE_EQ(rest.glowBlur, 24);
  EXPECT_DOUBLE_EQ(rest.glowSpread, 2);
  const SplashLook peak = splashLook(1, 1);
  // The full pulse adds 12 % to a finished entrance; the glow values are likewise base plus range,
  // such as 24 + 28 = 52.
  EXPECT_NEAR(peak.scale, 1.12, 1e-12);
  EXPECT_DOUBLE_EQ(peak.glowAlpha, 0.65);
  EXPECT_DOUBLE_EQ(peak.glowBlur, 52);
  EXPECT_DOUBLE_EQ(peak.glowSpread, 10);
  // The entrance overshoots on its way in.
  double highest = 0;
  // The curve peaks at about 1.1 near t = 0.58, so 101 samples clear the 1.05 limit with room to
  // spare.
  for (int i = 0; i <= 100; ++i) highest = std::max(highest, splashLook(i / 100.0, 0).scale);
  EXPECT_GT(highest, 1.05);
}

TEST(Curves, EndAtTheirEnds) {
  for (Curve c :
       {Curve::linear, Curve::easeIn, Curve::easeOut, Curve::easeInOut, Curve::easeOutBack}) {
    EXPECT_NEAR(applyCurve(c, 0), 0, 1e-12);
    EXPECT_NEAR(applyCurve(c, 1), 1, 1e-12);
  }
  // At the midpoint ease-out has reached 0.875 and ease-in just 0.125.
  EXPECT_GT(applyCurve(Curve::easeOut, 0.5), 0.5);
  EXPECT_LT(applyCurve(Curve::easeIn, 0.5), 0.5);
}

TEST(AppToggle, KnobSitsAtTheEndSideWhenOn) {
  // 64-wide track, 39-wide knob, 2 pixels in from the track's edges.
  EXPECT_DOUBLE_EQ(toggleKnobLeft(64, 39, 2, false, 0), 2);   // off, left to right: left
  // 64 - 2 - 39 = 23.
  EXPECT_DOUBLE_EQ(toggleKnobLeft(64, 39, 2, false, 1), 23);  // on, left to right: right
  EXPECT_DOUBLE_EQ(toggleKnobLeft(64, 39, 2, true, 1), 2);    // on, right to left: left
  EXPECT_DOUBLE_EQ(toggleKnobLeft(64, 39, 2, true, 0), 23);   // off, right to left: right
}

TEST(PressState, DisabledControlIgnoresEveryGesture) {
  PressState s(false);
  EXPECT_FALSE(s.down());
  EXPECT_FALSE(s.pressed());
  // Even a release inside is no tap here, because no press was ever accepted.
  EXPECT_FALSE(s.up(true));
}

TEST(PressState, TapOnlyWhenReleasedInside) {
  // One object goes through the whole sequence, so each step relies on the state left by the one
  // before.
  PressState s(true);
  EXPECT_TRUE(s.down());
  EXPECT_TRUE(s.pressed());
  EXPECT_FALSE(s.down());  // no change, no second haptic
  EXPECT_TRUE(s.up(true));
  EXPECT_FALSE(s.pressed());
  s.down();
  EXPECT_FALSE(s.up(false));  // dragged away: no tap, and not left shrunk
  EXPECT_FALSE(s.pressed());
  s.down();
  EXPECT_TRUE(s.cancel());
  EXPECT_FALSE(s.pressed());
  s.down();
  // Disabling in the middle of a press must also release it, with no up or cancel to follow.
  s.setEnabled(false);
  EXPECT_FALSE(s.pressed());
}

}  // namespace
}  // namespace kelbo::app::ui
