// The Multi Hop tab of the home screen: a grid of countries to build a chain of two from, the
// chain from this computer through both hops to the internet, and the buttons that shuffle a
// chain and connect, reconnect or disconnect it. It finds the home screen's holder (to share)
// and router (to open settings) through the home scope once it is in place.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>
#include <vector>

#include "kelbo/presentation/multihop/multi_hop_cubit.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class MultiHopScreen : public Gtk::Box, public LocalizedWidget {
 public:
  static constexpr int kColumns = 3;
  static constexpr int kSpinnerArea = 148;
  static constexpr double kDimmedOpacity = 0.35;
  static constexpr std::chrono::milliseconds kScrollToEnd{350};

  // Takes a new holder from the service locator.
  MultiHopScreen();
  // With a holder of the caller's (tests); onInit() is called here as well.
  explicit MultiHopScreen(std::shared_ptr<MultiHopCubit> cubit);
  ~MultiHopScreen() override;

  void localizationsChanged() override;

  MultiHopCubit& cubit() { return *cubit_; }
  FeatureTopBar& topBar() { return *topBar_; }
  TabScrollView& page() { return *page_; }
  // The grid's chips in order; a chip that cannot be chosen has no tap action.
  const std::vector<PressableScale*>& chips() const { return chips_; }
  bool gridShowsSpinner() const { return gridSpinner_ != nullptr; }
  // The close button of hop 0 or 1, or null while that hop is empty.
  PressableScale* removeButton(int hop) const { return removes_[hop]; }
  const Gtk::Label& hopLabel(int hop) const { return *hopLabels_[hop]; }
  PressableScale& shuffleButton() { return *shuffle_; }
  PressableScale& mainButton() { return *main_; }
  const Gtk::Label& mainLabel() const { return *mainLabel_; }

 private:
  class Connector;

  void build();
  void onState(const MultiHopState& state);
  void rebuildGrid(const MultiHopState& state);
  void rebuildChain(const MultiHopState& state);
  void updateActions(const MultiHopState& state);
  void fillTexts();
  void scrollToEnd();
  void share(std::optional<ScreenRect> rect);
  void openSettings();

  std::shared_ptr<MultiHopCubit> cubit_;
  toolkit::StreamSubscription subscription_;
  std::optional<MultiHopState> shown_;
  std::optional<ui::FrameTicker> scroller_;
  double scrollFrom_ = 0;
  std::int64_t scrollStart_ = -1;

  FeatureTopBar* topBar_ = nullptr;
  TabScrollView* page_ = nullptr;
  Gtk::Label* heading_ = nullptr;
  Gtk::Box* gridArea_ = nullptr;
  Gtk::Widget* gridSpinner_ = nullptr;
  std::vector<PressableScale*> chips_;
  Gtk::Label* yourPc_ = nullptr;
  Gtk::Label* internet_ = nullptr;
  Gtk::Box* hopSlots_[2] = {nullptr, nullptr};
  Gtk::Label* hopLabels_[2] = {nullptr, nullptr};
  PressableScale* removes_[2] = {nullptr, nullptr};
  PressableScale* shuffle_ = nullptr;
  Gtk::Label* shuffleLabel_ = nullptr;
  Gtk::Box* mainSlot_ = nullptr;
  PressableScale* main_ = nullptr;
  Gtk::Label* mainLabel_ = nullptr;
  bool mainEnabled_ = false;
};

// Makes MultiHopScreen the home screen's Multi Hop tab.
void registerMultiHopTab();

}  // namespace kelbo::app
