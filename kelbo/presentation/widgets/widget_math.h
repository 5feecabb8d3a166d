// The numbers behind the shared components, apart from any display: animation curves, the
// frosted bar's strength, header heights, background motion, splash-logo pulse, inset growth
// and the flag avatar's reading of a country code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelbo::app {

// Edge insets in logical pixels (safe area or view insets).
struct EdgeInsets {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  bool operator==(const EdgeInsets&) const = default;
};

namespace ui {

enum class Curve { linear, easeIn, easeOut, easeInOut, easeOutBack };

// The curve at t in [0, 1]; easeOutBack overshoots above 1 on its way.
double applyCurve(Curve curve, double t);

// Straight interpolation.
inline double lerp(double a, double b, double t) { return a + (b - a) * t; }

// ARGB colour with components in [0, 1].
struct Colour {
  double r = 0, g = 0, b = 0, a = 1;
  static constexpr Colour fromArgb(unsigned argb) {
    return Colour{((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                  (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0};
  }
  static constexpr Colour white(double alpha) { return Colour{1, 1, 1, alpha}; }
  Colour withAlpha(double alpha) const { return Colour{r, g, b, alpha}; }
  bool operator==(const Colour&) const = default;
};
Colour lerpColour(const Colour& a, const Colour& b, double t);

// How frosted a FrostedBar is at a scroll offset: nothing at rest, in full after 20 pixels.
struct FrostParams {
  double sigma = 0;
  double fillAlpha = 0;
  double borderAlpha = 0;
};
inline constexpr double kFrostFullOffset = 20;
inline constexpr double kFrostSigma = 18;
inline constexpr double kFrostFillAlpha = 0.06;
inline constexpr double kFrostBorderAlpha = 0.08;
FrostParams frostedBarParams(std::optional<double> scrollOffset);

// BlurHeader's total height for pages that lay their content below it.
inline constexpr double kBlurHeaderRowHeight = 52;
double blurHeaderHeight(double topInset, std::optional<double> bottomHeight);

// TabScrollView: the page starts below the top inset plus this, and its body is at least the
// visible height less that.
inline constexpr double kTabScrollHeaderHeight = 44;
double tabScrollBodyMinHeight(double visibleHeight, double topInset);

// AnimatedGradientBackground's image motion for an animation value v in [0, 1].
struct BackgroundMotion {
  double scale = 1;
  double dx = 0;
  double dy = 0;
};
BackgroundMotion backgroundMotion(double v);

// SplashLogo's look for the raw entrance value and the raw pulse value, both in [0, 1].
struct SplashLook {
  double opacity = 0;
  double scale = 0;
  double glowAlpha = 0;
  double glowBlur = 0;
  double glowSpread = 0;
};
SplashLook splashLook(double entranceRaw, double pulseRaw);

// StableInsets: each side becomes the larger of what was seen and what is current.
EdgeInsets growInsets(const EdgeInsets& seen, const EdgeInsets& current);

// CountryFlagAvatar: either a flag (the lower-case two-letter code) or a letter in a circle.
struct AvatarContent {
  std::optional<std::string> flagCode;
  std::string letter;
};
AvatarContent avatarContent(std::string_view code);

// Where a pill-shaped toggle knob sits: its left edge within the track.
double toggleKnobLeft(double trackWidth, double knobWidth, double inset, bool rtl, double progress);

}  // namespace ui
}  // namespace kelbo::app
