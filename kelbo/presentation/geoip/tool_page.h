// The frame the two network tool screens share: the animated background with the world map
// over it, a scrolling column and the frosted header with its back button on top.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <string>

#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/images.h"

namespace kelbo::app {

// The world map, stretched into a box that scales with the screen from a 393 x 852 design
// frame, where it lies at (-141, 106) with size 676 x 398. It takes no input.
class WorldMapLayer : public Gtk::Widget {
 public:
  static constexpr double kDesignWidth = 393, kDesignHeight = 852;
  static constexpr double kMapX = -141, kMapY = 106, kMapWidth = 676, kMapHeight = 398;
  WorldMapLayer();
  // The map's box for a screen of width x height.
  static ui::Rect mapBox(double width, double height);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

class ToolPage : public Gtk::Overlay {
 public:
  // `body` goes in the scrolling column, `topGap` below the header.
  ToolPage(const std::string& title, Action onBack, Gtk::Widget* body, int topGap);
  ~ToolPage() override;

  BlurHeader& header() { return *header_; }
  AnimatedGradientBackground& background() { return *background_; }
  const std::shared_ptr<ScrollController>& scroll() const { return scroll_; }
  // Puts `body` in the scrolling column (for pages that build it after the frame).
  void setBody(Gtk::Widget* body);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  std::shared_ptr<ScrollController> scroll_ = std::make_shared<ScrollController>();
  int topGap_;
  AnimatedGradientBackground* background_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  ScrollSurface surface_{column_};
  BlurHeader* header_;
};

}  // namespace kelbo::app
