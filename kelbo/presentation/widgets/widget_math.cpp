/*
 * Turns plain numbers into what the components draw, with no state and no display, so the same
 * input gives the same result. The curves and the straight interpolation are the shared steps: the
 * splash look is built on the former, colours and the toggle knob on the latter.
 */
#include "kelbo/presentation/widgets/widget_math.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

namespace kelbo::app::ui {

double applyCurve(Curve curve, double t) {
  t = std::clamp(t, 0.0, 1.0);
  switch (curve) {
    case Curve::linear:
      return t;
    case Curve::easeIn:
      return t * t * t;
    case Curve::easeOut: {
      const double u = 1 - t;
      // The ease-in cube turned around: t = 0.5 gives 1 - 0.125 = 0.875.
      return 1 - u * u * u;
    }
    case Curve::easeInOut:
      // Both halves give 0.5 at t = 0.5, so the curve has no jump there.
      return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
    case Curve::easeOutBack: {
      // The usual back-out overshoot of about 10 %.
      constexpr double c1 = 1.70158;
      // The extra 1 makes the curve start at zero: at u = -1 it is 1 - 2.70158 + 1.70158.
      constexpr double c3 = c1 + 1;
      const double u = t - 1;
      return 1 + c3 * u * u * u + c1 * u * u;
    }
  }
  return t;
}

Colour lerpColour(const Colour& a, const Colour& b, double t) {
  return Colour{lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t), lerp(a.a, b.a, t)};
}

FrostParams frostedBarParams(std::optional<double> scrollOffset) {
  const double o = scrollOffset.value_or(0);
  // Offset 5 gives t = 0.25, hence a sigma of 4.5; overscroll above the top stays at 0.
  const double t = std::clamp(o / kFrostFullOffset, 0.0, 1.0);
  return FrostParams{kFrostSigma * t, kFrostFillAlpha * t, kFrostBorderAlpha * t};
}

double blurHeaderHeight(double topInset, std::optional<double> bottomHeight) {
  return topInset + kBlurHeaderRowHeight + bottomHeight.value_or(0);
}

double tabScrollBodyMinHeight(double visibleHeight, double topInset) {
  return std::max(0.0, visibleHeight - (topInset + kTabScrollHeaderHeight));
}

BackgroundMotion backgroundMotion(double v) {
  // One full turn as v goes from 0 to 1, so a repeat joins without a jump. The scale swings
  // between 1.15 and 1.33, in step with dx.
  const double a = 2 * std::numbers::pi * v;
  return BackgroundMotion{1.24 + 0.09 * std::sin(a), 24 * std::sin(a), 24 * std::cos(a)};
}

SplashLook splashLook(double entranceRaw, double pulseRaw) {
  // Rounding at the very start could leave the curve a hair below zero.
  const double e = std::max(0.0, applyCurve(Curve::easeOutBack, entranceRaw));
  const double p = applyCurve(Curve::easeInOut, pulseRaw);
  SplashLook look;
  // Taken from the raw value, since the curve's overshoot would pass 1.
  look.opacity = std::clamp(entranceRaw, 0.0, 1.0);
  look.scale = e * (1 + 0.12 * p);
  look.glowAlpha = 0.25 + 0.4 * p;
  look.glowBlur = 24 + 28 * p;
  look.glowSpread = 2 + 8 * p;
  return look;
}

EdgeInsets growInsets(const EdgeInsets& seen, const EdgeInsets& current) {
  return EdgeInsets{std::max(seen.left, current.left), std::max(seen.top, current.top),
                    std::max(seen.right, current.right), std::max(seen.bottom, current.bottom)};
}

AvatarContent avatarContent(std::string_view code) {
  // The cast matters for UTF-8 bytes: std::isspace is undefined for negative values.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!code.empty() && isSpace(code.front())) code.remove_prefix(1);
  while (!code.empty() && isSpace(code.back())) code.remove_suffix(1);
  AvatarContent out;
  if (code.size() == 2 && std::isalpha(static_cast<unsigned char>(code[0])) &&
      std::isalpha(static_cast<unsigned char>(code[1]))) {
    std::string lower;
    for (char c : code)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    out.flagCode = std::move(lower);
    return out;
  }
  if (code.empty()) {
    out.letter.push_back('?');
    return out;
  }
  // The first character, whole even when it takes several UTF-8 bytes.
  std::size_t len = 1;
  const auto lead = static_cast<unsigned char>(code[0]);
  // The lead byte tells the length of the sequence: 0xE2 starts three bytes.
  if (lead >= 0xF0) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  if (len == 1) {
    out.letter.push_back(static_cast<char>(std::toupper(lead)));
  } else {
    // A sequence cut short by the end of the string yields just the bytes present.
    for (std::size_t i = 0; i < std::min(len, code.size()); ++i) out.letter.push_back(code[i]);
  }
  return out;
}

// Right to left swaps the two ends: a 50-wide track with a 20-wide knob and inset 3 runs from 27
// (off) to 3 (on), with 15 halfway.
double toggleKnobLeft(double trackWidth, double knobWidth, double inset, bool rtl,
                      double progress) {
  // progress 0 is the off position (start side), 1 the on position (end side).
  const double startLeft = rtl ? trackWidth - inset - knobWidth : inset;
  const double endLeft = rtl ? inset : trackWidth - inset - knobWidth;
  return lerp(startLeft, endLeft, progress);
}

}  // namespace kelbo::app::ui
