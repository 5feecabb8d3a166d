/*
 * Draws onboarding as a background picture with a column of pager, dots, button and legal links on
 * top. Input goes one way: a press moves the pager, the pager reports the new page to the cubit,
 * and the state that comes back moves the dots and fades the background. On the last step the
 * press calls finish() instead, and the route in the resulting state leaves for home. Separately,
 * the window's size picks a layout, and a change of layout rebuilds each page's content from an
 * idle callback.
 */
#include "kelbo/presentation/onboarding/onboarding_screen.h"

#include <glibmm/main.h>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr int kSideMargin = 24;
constexpr int kCardGap = 8;

// The underline is added to the label's existing attributes and the list is set again, because a
// new list would drop any that makeLabel had put there.
Gtk::Label* underlined(const std::string& text) {
  auto* label = makeLabel(text, TextStyle{13, 500, Colour::white(0.85), {}});
  auto attrs = label->get_attributes();
  auto underline = Pango::Attribute::create_attr_underline(Pango::UNDERLINE_SINGLE);
  attrs.insert(underline);
  label->set_attributes(attrs);
  return label;
}

}  // namespace

// ---- Layout ----

OnboardingLayout OnboardingLayout::forWindow(double width, double height) {
  OnboardingLayout out;
  out.compact = height < kCompactBelowHeight;
  // A low window is dense however wide it is; a tall one is dense only when it is narrow.
  out.dense = out.compact || width < kDenseBelowWidth;
  return out;
}

// ---- Step page ----

OnboardingPage::OnboardingPage(OnboardingStep step, OnboardingLayout layout)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), step_(std::move(step)), layout_(layout) {
  build();
}

// An equal layout returns early, which spares the page a rebuild when a resize crosses no
// threshold.
void OnboardingPage::setLayout(OnboardingLayout layout) {
  if (layout == layout_) return;
  layout_ = layout;
  build();
}

void OnboardingPage::build() {
  if (content_) remove(*content_);  // managed: removing it destroys it
  // These pointed into the content just destroyed. A page builds either the hero or the reviews,
  // so the other pointer has to stay null.
  hero_ = nullptr;
  reviews_ = nullptr;
  cards_.clear();

  content_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  content_->set_margin_start(kSideMargin);
  content_->set_margin_end(kSideMargin);

  title_ = Gtk::make_managed<FitText>(step_.title, TextStyle{30, 800, Colour::white(1), {}});
  title_->set_margin_top(layout_.topGap());
  content_->pack_start(*title_, Gtk::PACK_SHRINK);
  auto* subtitle = makeLabel(step_.subtitle, TextStyle{16, 400, Colour::white(0.8), 1.4});
  subtitle->set_line_wrap(true);
  subtitle->set_justify(Gtk::JUSTIFY_CENTER);
  subtitle->set_max_width_chars(1);  // wrap at the page's width
  subtitle->set_halign(Gtk::ALIGN_FILL);
  subtitle->set_margin_top(8);
  content_->pack_start(*subtitle, Gtk::PACK_SHRINK);

  if (step_.reviews) {
    reviews_ =
        Gtk::make_managed<OnboardingReviewsList>(*step_.reviews, layout_.compact, layout_.dense);
    reviews_->set_margin_top(layout_.reviewsGap());
    content_->pack_start(*reviews_, Gtk::PACK_SHRINK);
  } else {
    hero_ = Gtk::make_managed<OnboardingHero>(step_.icon.value_or(std::string()), step_.heroImage);
    // In a compact window the hero takes whatever height is left, so that title and cards keep
    // theirs. Otherwise it has a fixed height.
    if (layout_.compact) {
      content_->pack_start(*hero_, Gtk::PACK_EXPAND_WIDGET);
    } else {
      hero_->set_size_request(-1, OnboardingLayout::kHeroHeight);
      content_->pack_start(*hero_, Gtk::PACK_SHRINK);
    }
    // Equal widths, and every card as tall as the tallest.
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, kCardGap);
    row->set_homogeneous(true);
    for (const OnboardingFeature& feature : step_.features) {
      auto* card = Gtk::make_managed<OnboardingFeatureCard>(feature);
      cards_.push_back(card);
      row->pack_start(*card, Gtk::PACK_EXPAND_WIDGET);
    }
    row->set_margin_bottom(layout_.topGap());
    content_->pack_start(*row, Gtk::PACK_SHRINK);
  }
  pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  // Widgets made during a rebuild start hidden, and the page itself is already on screen by then.
  show_all_children();
}

// ---- Background ----

OnboardingBackground::OnboardingBackground(const std::string& image)
    : image_(image), fade_(*this, kFade) {
  add(base_);
  layers_.push_back(makeLayer(image));
  // Only the newest layer changes opacity. If a third picture arrives halfway through a fade, the
  // second stays half visible beneath it until the fade completes and both older ones go.
  fade_.onTick = [this] {
    if (layers_.size() > 1) layers_.back()->set_opacity(fade_.value());
  };
  fade_.onCompleted = [this] {
    // The new picture covers the old ones now.
    while (layers_.size() > 1) {
      // The front is the oldest layer. Removing a managed widget destroys it, so its pointer is
      // erased straight after.
      Gtk::Container::remove(*layers_.front());
      layers_.erase(layers_.begin());
    }
  };
  show_all_children();
}

// Asking for a path again finds the text already stored, so going back and forth between pages
// does not add copies.
AnimatedGradientBackground* OnboardingBackground::makeLayer(const std::string& image) {
  // The picture keeps a view of its path: the text must outlive it.
  const std::string& path = *paths_.insert(image).first;
  auto* layer = Gtk::make_managed<AnimatedGradientBackground>(AssetGenImage(path));
  // Later overlays are drawn above earlier ones, which is why the last entry in the layer list is
  // the one to fade in.
  add_overlay(*layer);
  set_overlay_pass_through(*layer, true);
  layer->show();
  return layer;
}

void OnboardingBackground::show(const std::string& image) {
  if (image == image_) return;
  image_ = image;
  auto* layer = makeLayer(image);
  layers_.push_back(layer);
  // While the widget is not mapped there is nobody to see a fade, so the completion step runs at
  // once and leaves just the new layer.
  if (!get_mapped()) {
    fade_.onCompleted();
    return;
  }
  // Hidden before the fade starts, as a new layer would otherwise show at full strength for a
  // moment.
  layer->set_opacity(0);
  fade_.setValue(0);
  fade_.forward();
}

// ---- Screen ----

OnboardingScreen::OnboardingScreen(std::shared_ptr<toolkit::Router> router)
    : OnboardingScreen(std::move(router), getIt.get<OnboardingCubit>()) {}

OnboardingScreen::OnboardingScreen(std::shared_ptr<toolkit::Router> router,
                                   std::shared_ptr<OnboardingCubit> cubit)
    : router_(std::move(router)), cubit_(std::move(cubit)) {
  set_name("OnboardingScreen");
  auto l10n = localizationsFor(*this);
  // Must come before build(), which reads the first step's background and makes one page for each
  // step.
  steps_ = buildOnboardingSteps(*l10n, cubit_->state().isInProductionWindows);
  build();
  // Taken before listening, so the first state to arrive is compared with what build() has just
  // shown.
  previous_ = cubit_->state();
  states_ = cubit_->stream().listen([this](const OnboardingState& s) { onState(s); });
}

// The idle callback and the stream listener both capture this screen, so they are cut off first. A
// destructor cannot wait for the close to end; a finish() still writing holds its own reference to
// the cubit and sees that it is closed.
OnboardingScreen::~OnboardingScreen() {
  relayout_.disconnect();
  states_.cancel();
  cubit_->close().ignore();
}

void OnboardingScreen::build() {
  auto l10n = localizationsFor(*this);
  background_ = Gtk::make_managed<OnboardingBackground>(steps_[0].background);
  add(*background_);

  column_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  pager_ = Gtk::make_managed<OnboardingPager>();
  for (const OnboardingStep& step : steps_) {
    auto* page = Gtk::make_managed<OnboardingPage>(step, layout_);
    pages_.push_back(page);
    pager_->addPage(*page);
  }
  // The only place where the screen sets the index, so swipes and button presses take the same
  // path.
  pager_->signalPageChanged().connect([this](int index) { cubit_->setIndex(index); });
  column_->pack_start(*pager_, Gtk::PACK_EXPAND_WIDGET);

  pagination_ = Gtk::make_managed<OnboardingPagination>(static_cast<int>(steps_.size()),
                                                        cubit_->state().index);
  pagination_->set_margin_top(12);
  column_->pack_start(*pagination_, Gtk::PACK_SHRINK);

  // The same text as the welcome screen's "Continue" in every language.
  continue_ = Gtk::make_managed<PrimaryButton>(l10n->onboardingNext(), [this] { onContinue(); });
  continue_->set_margin_top(20);
  continue_->set_margin_start(kSideMargin);
  continue_->set_margin_end(kSideMargin);
  column_->pack_start(*continue_, Gtk::PACK_SHRINK);

  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  footer->set_halign(Gtk::ALIGN_CENTER);
  footer->set_margin_top(14);
  footer->set_margin_bottom(16);
  privacyLink_ =
      Gtk::make_managed<PressableScale>([this] { toolkit::unawaited(cubit_->openPrivacy()); });
  privacyLink_->add(*underlined(l10n->onboardingPrivacyPolicy()));
  termsLink_ =
      Gtk::make_managed<PressableScale>([this] { toolkit::unawaited(cubit_->openTerms()); });
  termsLink_->add(*underlined(l10n->onboardingTermsOfUse()));
  footer->pack_start(*privacyLink_, Gtk::PACK_SHRINK);
  footer->pack_start(*makeLabel(" " + l10n->onboardingLegalAnd() + " ",
                                TextStyle{13, 400, Colour::white(0.6), {}}),
                     Gtk::PACK_SHRINK);
  footer->pack_start(*termsLink_, Gtk::PACK_SHRINK);
  column_->pack_start(*footer, Gtk::PACK_SHRINK);

  add_overlay(*column_);
  show_all_children();
}

void OnboardingScreen::on_map() {
  // The safe area is read here and not in the constructor, because only now is the screen in the
  // window it belongs to.
  const EdgeInsets safe = safeAreaOf(*this);
  column_->set_margin_top(static_cast<int>(safe.top));
  column_->set_margin_bottom(static_cast<int>(safe.bottom));
  Gtk::Overlay::on_map();
}

void OnboardingScreen::on_size_allocate(Gtk::Allocation& allocation) {
  // The base class runs first so that the sizes read below are the new ones.
  Gtk::Overlay::on_size_allocate(allocation);
  Gtk::Widget* top = get_toplevel();
  // Outside a window, get_toplevel() returns the topmost ancestor, which is not a real toplevel;
  // the screen's own size is used then.
  if (!top || !top->get_is_toplevel()) top = this;
  const OnboardingLayout wanted =
      OnboardingLayout::forWindow(top->get_allocated_width(), top->get_allocated_height());
  // One pending rebuild is enough: three allocations in a row queue a single callback, and it
  // measures again when it runs, so the latest size counts.
  if (wanted == layout_ || relayout_.connected()) return;
  // Rebuilding the pages inside an allocation would resize what is being allocated.
  relayout_ = Glib::signal_idle().connect([this] {
    Gtk::Widget* top = get_toplevel();
    if (!top || !top->get_is_toplevel()) top = this;
    applyLayout(
        OnboardingLayout::forWindow(top->get_allocated_width(), top->get_allocated_height()));
    // Returning false makes the callback run once and drops the connection, which lets a later
    // allocation queue another.
    return false;
  });
}

void OnboardingScreen::applyLayout(OnboardingLayout layout) {
  // Stored before the pages rebuild, so the allocation they cause finds the layout already equal
  // and queues nothing.
  layout_ = layout;
  for (OnboardingPage* page : pages_) page->setLayout(layout);
}

void OnboardingScreen::onContinue() {
  const int index = cubit_->state().index;
  const int n = static_cast<int>(steps_.size());
  // With four steps, indexes 0 to 2 slide on and index 3 finishes; with three steps, index 2
  // finishes.
  if (index < n - 1) {
    // The index follows through the pager's page-change callback.
    pager_->animateToPage(index + 1, ui::Curve::easeInOut);
  } else {
    // The press does not wait for the result. If the write fails, the state is unchanged and the
    // next press comes here again.
    toolkit::unawaited(cubit_->finish());
  }
}

void OnboardingScreen::onState(const OnboardingState& state) {
  const OnboardingState before = previous_;
  // Updated before anything acts on the new state, so the next state is compared with this one.
  previous_ = state;
  if (state.index != before.index) {
    pagination_->setCurrent(state.index);
    // The cubit accepts any index, so the range is checked before it is used to pick a step.
    if (state.index >= 0 && state.index < static_cast<int>(steps_.size())) {
      background_->show(steps_[state.index].background);
    }
  }
  // copyWith carries a route into later states, so the comparison matters: going from index 3 with
  // home to index 2 with home must not navigate twice.
  if (state.route && state.route != before.route) {
    // The stack is replaced: back never returns to onboarding.
    router_->go(std::string(AppRoutes::home));
  }
}

// Each visit builds a new screen, which gets its cubit from the service locator and closes it when
// destroyed.
void registerOnboardingScreen() {
  registerScreen(AppRoutes::onboarding, [](const ScreenContext& c) {
    return Gtk::make_managed<OnboardingScreen>(c.router);
  });
}

}  // namespace kelbo::app
