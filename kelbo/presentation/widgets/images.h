// Pictures: the country flag avatar, the mirroring wrapper for directional icons, the
// application logo, the animated full-screen background and the animated splash logo.
#pragma once

#include <gtkmm/bin.h>
#include <gtkmm/widget.h>

#include <string>

#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/assets.h"

namespace kelbo::app {

// Where the country flags are read from: one square SVG per lower-case two-letter code
// (Debian's iso-flags-svg by default).
void setFlagsDir(std::string dir);
const std::string& flagsDir();

// A round flag of a country, or the code's first letter on a circle when the code is not
// exactly two letters (or no flag exists for it).
class CountryFlagAvatar : public Gtk::Widget {
 public:
  CountryFlagAvatar(const std::string& countryCode, double size);
  void setCountryCode(const std::string& countryCode);
  // True when a flag image is shown, false for the letter circle.
  bool showsFlag() const;
  const std::string& letter() const { return content_.letter; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  std::string flagFile() const;
  ui::AvatarContent content_;
  double size_;
};

// Shows its child mirrored left to right under a right-to-left text direction.
class DirectionalFlip : public Gtk::Bin {
 public:
  explicit DirectionalFlip(Gtk::Widget* child);
  bool mirrored() const { return get_direction() == Gtk::TEXT_DIR_RTL; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_direction_changed(Gtk::TextDirection previous) override;
};

// The application icon at size x size, with rounded corners.
class AppLogo : public Gtk::Widget {
 public:
  AppLogo(double size, double cornerRadius);
  // Draws the logo into a square of `size` at the origin of the user space.
  void paintLogo(const Cairo::RefPtr<Cairo::Context>& cr) const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  double size_;
  double radius_;
  mutable Cairo::RefPtr<Cairo::ImageSurface> cache_;
  mutable int cacheSide_ = 0;
};

// A deep blue full-screen background with the image slowly circling on it (one 15-second
// loop), and an optional child on top.
class AnimatedGradientBackground : public Gtk::Bin {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(15000);
  static constexpr ui::Colour kDeepBlue = ui::Colour::fromArgb(0xFF07102A);

  explicit AnimatedGradientBackground(const AssetGenImage& image, Gtk::Widget* overlay = nullptr);
  ~AnimatedGradientBackground() override;
  const ui::AnimationController& animation() const { return controller_; }
  // For tools: hold the animation at value v.
  void freezeAt(double v);
  // How many frames were drawn, for measurements.
  long drawCount() const { return draws_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  void onTick();
  // The top-level window's redraw of a part of the widget's box: drawn into the layer and put
  // together with the picture, so that what lies above the picture is drawn once, not twice.
  bool drawWindow(const Cairo::RefPtr<Cairo::Context>& cr);
  void paintPictureAt(const ui::BackgroundMotion& m, int w, int h);
  double distance(const ui::BackgroundMotion& a, const ui::BackgroundMotion& b) const;
  double movedSince(const ui::BackgroundMotion& m) const { return distance(m, drawn_); }
  std::int64_t untilNextStepUs() const;
  bool imageCovers(const Cairo::RefPtr<Cairo::ImageSurface>& img, double w, double h) const;
  void paintPicture(const Cairo::RefPtr<Cairo::Context>& cr);
  bool paintFromFrame(const Cairo::RefPtr<Cairo::Context>& cr, bool moved);
  // The widget's top level and the widget's place in the top level's window, when a step can
  // be put straight into that window.
  bool placeInWindow(Gtk::Widget*& top, int& x, int& y);
  bool presentStep(const ui::BackgroundMotion& now);
  void drawLayer(Gtk::Widget& top, int x, int y);
  AssetGenImage image_;
  ui::AnimationController controller_;
  ui::BackgroundMotion drawn_{};
  bool frozen_ = false;
  long draws_ = 0;
  Cairo::RefPtr<Cairo::ImageSurface> scaled_;
  bool hasDrawn_ = false;
  bool moveNow_ = false;  // a frozen value to show at the next redraw
  // The picture drawn at frameAt_, copied by the redraws between its steps.
  Cairo::RefPtr<Cairo::Surface> frame_;
  int frameW_ = 0, frameH_ = 0, frameScale_ = 1;
  bool frameHolds_ = false;
  ui::BackgroundMotion frameAt_{};
  bool reused_ = false;  // whether a redraw copied the frame since it was drawn
  // Everything the window shows above the picture, kept apart from it (transparent where only
  // the picture shows), so that a step of the picture is the picture and this layer put
  // together instead of a redraw of every widget. Parts that the toolkit redrew since are
  // drawn into it again at the next step; its frosted surfaces blur the picture of layerAt_.
  // The picture at one pixel a point (a soft gradient: on a HiDPI screen each pixel is shown
  // twice over, as the toolkit's own redraws show it); the layer in the window's device pixels
  // (twice its points on a HiDPI screen), so that text and icons above stay sharp.
  Cairo::RefPtr<Cairo::ImageSurface> picture_;  // the picture at drawn_, at the widget's size
  Cairo::RefPtr<Cairo::ImageSurface> layer_;    // at the window's size
  Cairo::RefPtr<Cairo::Region> stale_;          // in window coordinates
  ui::BackgroundMotion layerAt_{};
  ui::BackgroundMotion pictureAt_{};
  bool pictureHolds_ = false;
  bool drawingLayer_ = false;
  sigc::connection topDraw_;
};

// The splash screen's logo: a springy entrance, then a pulse with a pale blue glow.
class SplashLogo : public Gtk::Widget {
 public:
  static constexpr double kLogoSize = 120;
  static constexpr double kLogoRadius = 24;
  SplashLogo();
  const ui::AnimationController& entrance() const { return entrance_; }
  const ui::AnimationController& pulse() const { return pulse_; }
  // For tools: hold both animations at fixed raw values.
  void freezeAt(double entrance, double pulse);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_map() override;

 private:
  AppLogo logo_;
  ui::AnimationController entrance_;
  ui::AnimationController pulse_;
  bool started_ = false;
};

}  // namespace kelbo::app
