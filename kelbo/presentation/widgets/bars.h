// Page frames: the frosted bar that appears as the page scrolls, the header with a back
// button, the scroll page with a pinned frosted header, the feature screens' top bar and the
// insets that only grow.
//
//   auto scroll = std::make_shared<ScrollController>();
//   auto* page = Gtk::make_managed<TabScrollView>(header, body, scroll);
#pragma once

#include <gtkmm/bin.h>
#include <gtkmm/box.h>
#include <gtkmm/layout.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

// A bar that frosts what scrolls beneath it: invisible at rest, fully frosted after 20 pixels
// of scrolling. Its child sits below the top safe-area inset.
class FrostedBar : public Gtk::Bin {
 public:
  FrostedBar(std::shared_ptr<ScrollController> controller, Gtk::Widget* child);
  ~FrostedBar() override;
  // The strength drawn for the controller's current offset.
  ui::FrostParams params() const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  double topInset() const;
  std::shared_ptr<ScrollController> controller_;
  sigc::connection changed_;
  ui::BackdropCache backdrop_;
};

// A frosted page header: a 52-high row with the centred title and a glass back button at the
// start edge, and an optional bottom part of a given height below it.
class BlurHeader : public FrostedBar {
 public:
  static constexpr int kRowHeight = 52;
  static constexpr int kBackButtonSide = 40;
  BlurHeader(std::optional<std::string> title, Action onBack,
             std::shared_ptr<ScrollController> controller, Gtk::Widget* bottom = nullptr,
             std::optional<double> bottomHeight = std::nullopt);

  // The header's total height for a page below it: top safe-area inset + 52 + bottom height.
  static double heightFor(const Gtk::Widget& context,
                          std::optional<double> bottomHeight = std::nullopt);
  PressableScale& backButton() { return *back_; }

 private:
  PressableScale* back_ = nullptr;
};

// The scrolled surface of a page. A layout rather than a viewport: a viewport renders its
// content into a cache of its own, where frosted children could not see the page beneath.
class ScrollSurface : public Gtk::Layout {
 public:
  explicit ScrollSurface(Gtk::Widget& content);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  Gtk::Widget& content_;
};

// A full-screen scroll page with a frosted header pinned to the top. The page starts below the
// top inset plus 44; a short body is stretched to fill the visible height.
class TabScrollView : public Gtk::Overlay {
 public:
  TabScrollView(Gtk::Widget* header, Gtk::Widget* body,
                std::shared_ptr<ScrollController> controller = nullptr);
  ~TabScrollView() override;

  const std::shared_ptr<ScrollController>& controller() const { return controller_; }
  Gtk::ScrolledWindow& scroller() { return scroller_; }
  FrostedBar& bar() { return *bar_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  bool ownsController_;  // made here, so released here; a given one never is
  std::shared_ptr<ScrollController> controller_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  ScrollSurface surface_{column_};
  FrostedBar* bar_;
};

// A rectangle in screen coordinates.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};
// Where `widget` is on screen, or none when it has no laid-out box.
std::optional<ScreenRect> screenRectOf(Gtk::Widget& widget);

// Share button, centred title, settings button.
class FeatureTopBar : public Gtk::Box {
 public:
  FeatureTopBar(const std::string& title, std::function<void(std::optional<ScreenRect>)> onShare,
                Action onSettings);
  GlassIconButton& shareButton() { return *share_; }
  GlassIconButton& settingsButton() { return *settings_; }

 private:
  GlassIconButton* share_;
  GlassIconButton* settings_;
};

// Hands its subtree the largest insets seen so far, so a page never jumps when system bars or
// the keyboard shrink them.
class StableInsets : public Gtk::Bin {
 public:
  explicit StableInsets(Gtk::Widget* child);
  // Takes in the insets the surroundings provide now; true when the handed-on ones grew.
  bool refresh();
  const ScreenInsets& handedOn() const { return grown_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  ScreenInsets grown_;
};

}  // namespace kelbo::app
