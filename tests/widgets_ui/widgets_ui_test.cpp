// The shared components under a private X server: what can be checked from widget geometry and
// from the pixels on screen, the one-alert rule with real alerts, and the gallery screenshots
// (written to the build tree's artefacts folder for review).
#include <gtest/gtest.h>

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelbo/core/localization/app_strings.h"
#include "kelbo/l10n/app_localizations.h"
#include "kelbo/l10n/supported_languages.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/tools/gallery/gallery_pages.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

using gallery::GalleryWindow;

using uitest::Rgb;

// Runs its tests against one gallery window that is made once on a virtual display and shared
// through a static pointer. A test usually opens a page, fetches widgets by name, lets the loop
// run with settle, and only then reads sizes, state or screen pixels; a few build their own window
// or hang widgets on the gallery's root. The alert tests derive from the same fixture and add a
// context widget and a reset after each test, since one registry decides whether a new alert may
// open. Free functions compare shown with redrawn pixels and find cut labels.
class WidgetsUi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The derived alert fixture inherits this set-up and runs it as a suite of its own, so a
    // window that already exists is kept and GTK is not started twice.
    if (window_) return;
    // The gallery keeps the bus it was started with.
    ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS, {.cut_session_bus = false}));
    window_ = std::make_unique<GalleryWindow>(false);
    window_->show();
  }

  GalleryWindow& w() { return *window_; }

  // The colour on screen at a point of `widget`.
  Rgb pixelAt(Gtk::Widget& widget, int x, int y) {
    // A failed read is a non-fatal failure: the test goes on with a default Rgb, so later colour
    // checks may fail as a consequence.
    const auto pixel = uitest::WidgetPixel(widget, x, y);
    EXPECT_TRUE(pixel);
    return pixel.value_or(Rgb{});
  }

  // Walks depth first, parent before children and children in container order, so the result can
  // be compared as a whole list, as the error alert test does. Hidden labels are included, because
  // visibility is not looked at.
  static std::vector<std::string> labelsIn(Gtk::Widget& root) {
    std::vector<std::string> out;
    if (auto* l = dynamic_cast<Gtk::Label*>(&root)) out.push_back(l->get_text());
    if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
      for (Gtk::Widget* child : c->get_children()) {
        auto more = labelsIn(*child);
        out.insert(out.end(), more.begin(), more.end());
      }
    }
    return out;
  }

  static std::unique_ptr<GalleryWindow> window_;
};
// The window outlives each test, so the page, direction and scroll position left by one are what
// the next one finds unless it calls showPage.
std::unique_ptr<GalleryWindow> WidgetsUi::window_;

TEST_F(WidgetsUi, GalleryScreenshotsOfEveryPageInBothDirections) {
  const auto files = gallery::captureAll(w(), KELBO_TEST_ARTEFACTS);
  // One picture per page and direction, so a page skipped in either direction leaves the count
  // short.
  EXPECT_EQ(files.size(), gallery::pageNames().size() * 2);
}

TEST_F(WidgetsUi, ToggleIs64By28AndItsKnobSitsAtTheEndSide) {
  for (bool rtl : {false, true}) {
    w().showPage("controls", rtl);
    // Gives the page time to lay out and paint; the sizes and pixels read below depend on both.
    w().settle(300);
    for (const char* name : {"toggle.on", "toggle.off"}) {
      auto* toggle = w().get<AppToggle>(name);
      ASSERT_NE(toggle, nullptr);
      Gtk::Widget* track = toggle->get_child();
      EXPECT_EQ(track->get_allocated_width(), 64);
      EXPECT_EQ(track->get_allocated_height(), 28);
      // The knob is white; the track beside it is not.
      const bool on = toggle->value();
      // "On" puts the knob at the end side. On with rtl false gives false, so white is expected at
      // x = 54; on with rtl true gives true, so it is expected at x = 10. "Off" reverses both.
      const bool knobLeft = on == rtl;
      // On a 64 by 28 track these two points lie 10 px in from either edge at half height, so one
      // falls on the knob and the other on bare track.
      const Rgb left = pixelAt(*track, 10, 14);
      const Rgb right = pixelAt(*track, 54, 14);
      const Rgb& knob = knobLeft ? left : right;
      const Rgb& bare = knobLeft ? right : left;
      // The sum of the channels must pass 735 of 765, which leaves a little room below pure white,
      // while the bare side must stay under 600. The gap between the limits keeps a pale track
      // from passing as a knob.
      EXPECT_GT(knob.r + knob.g + knob.b, 3 * 245) << name << " rtl=" << rtl;
      EXPECT_LT(bare.r + bare.g + bare.b, 3 * 200) << name << " rtl=" << rtl;
      if (on) {
        EXPECT_GT(bare.g, bare.r + 80) << "the on track is green";
      }
    }
  }
}

TEST_F(WidgetsUi, TapOnTheToggleAsksForTheOppositeValue) {
  w().showPage("controls", false);
  auto* toggle = w().get<AppToggle>("toggle.off");
  ASSERT_NE(toggle, nullptr);
  toggle->simulatePress();
  // True means the pointer was still on the control when it was let go, which makes this a tap;
  // the press feedback test passes false for a drag off.
  toggle->simulateRelease(true);
  w().settle(250);
  EXPECT_TRUE(toggle->value());
}

TEST_F(WidgetsUi, PressFeedbackAndTheDisabledControl) {
  w().showPage("controls", false);
  auto* enabled = w().get<PressableScale>("primary.enabled");
  auto* disabled = w().get<PressableScale>("primary.disabled");
  ASSERT_NE(enabled, nullptr);
  ASSERT_NE(disabled, nullptr);
  w().settle(200);
  EXPECT_DOUBLE_EQ(disabled->currentOpacity(), 0.5);
  EXPECT_DOUBLE_EQ(enabled->currentOpacity(), 1.0);

  // The haptic counts are running totals shared by all controls, so the checks compare with this
  // snapshot and not with zero.
  const HapticCounts before = hapticCounts();
  // A disabled control must ignore the press altogether: no pressed state, no shrinking and no
  // haptic tick.
  disabled->simulatePress();
  w().settle(150);
  EXPECT_FALSE(disabled->pressed());
  EXPECT_DOUBLE_EQ(disabled->currentScale(), 1.0);
  EXPECT_EQ(hapticCounts().light, before.light);

  int taps = 0;
  enabled->setOnTap([&] { ++taps; });
  enabled->simulatePress();
  w().settle(150);
  EXPECT_TRUE(enabled->pressed());
  EXPECT_NEAR(enabled->currentScale(), 0.96, 1e-9);
  // Exactly one light tick, and it comes with the press, before any release has decided whether
  // this is a tap.
  EXPECT_EQ(hapticCounts().light, before.light + 1);
  enabled->simulateRelease(false);  // dragged off: no tap, back to full size
  w().settle(150);
  EXPECT_EQ(taps, 0);
  EXPECT_DOUBLE_EQ(enabled->currentScale(), 1.0);
  // Press and release follow each other with no loop run between them, and must still count as one
  // tap. The total of 1 also shows that the dragged-off press did not add a late one.
  enabled->simulatePress();
  enabled->simulateRelease(true);
  w().settle(50);
  EXPECT_EQ(taps, 1);
}

// A text's ink sits in the middle of its button in every script: Devanagari and Bengali, whose
// fonts reach higher and lower than Latin, as much as Latin and Cyrillic (their texts here have
// nothing below the baseline, so their ink and their body are one).
TEST_F(WidgetsUi, ButtonTextsOfEveryScriptSitInTheMiddleOfTheirInk) {
  // The language only labels a failure in the trace below; the buttons are given the text alone.
  struct Sample {
    const char* language;
    std::string text;
  };
  const std::vector<Sample> samples = {
      {"en", "Continue"},
      {"en", "CONNECT"},
      {"hi", "\u091C\u093E\u0930\u0940"},              // जारी
      {"hi", "\u0915\u0928\u0947\u0915\u094D\u091F"},  // कनेक्ट
      {"bn", "\u09B8\u0982\u09AF\u09CB\u0997"},        // সংযোগ
      {"ru", "\u041D\u041E\u0412\u042B\u0419"},        // НОВЫЙ
  };
  Gtk::Window window;
  window.override_background_color(Gdk::RGBA("#101828"));
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  column->set_margin_start(20);
  column->set_margin_end(20);
  column->set_margin_top(20);
  // Kept in the order of the samples, so buttons[i] belongs to samples[i]. The window's widget
  // tree owns the buttons, and these plain pointers hold as long as the window does.
  std::vector<std::pair<PrimaryButton*, SecondaryButton*>> buttons;
  for (const Sample& sample : samples) {
    auto* primary = Gtk::make_managed<PrimaryButton>(sample.text, [] {});
    auto* secondary = Gtk::make_managed<SecondaryButton>(sample.text, [] {});
    column->pack_start(*primary, Gtk::PACK_SHRINK);
    column->pack_start(*secondary, Gtk::PACK_SHRINK);
    buttons.emplace_back(primary, secondary);
  }
  window.add(*column);
  window.set_default_size(360, 900);
  window.show_all();
  w().settle(400);
  // Saved before the measurements, so the picture is there to look at even when one of them fails.
  EXPECT_TRUE(uitest::SaveWindowPng(
      window, std::filesystem::path(KELBO_TEST_ARTEFACTS) / "button_text_by_script.png"));
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(std::string(samples[i].language) + " " + samples[i].text);
    auto& [primary, secondary] = buttons[i];
    // The secondary button's fill is read from the screen, 14 px in at half height and so clear of
    // the centred text. It serves as the ground colour from which ink is told apart, where the
    // primary uses plain white.
    const auto secondaryPill =
        uitest::WidgetPixel(*secondary, 14, secondary->get_allocated_height() / 2);
    ASSERT_TRUE(secondaryPill);
    // A measurement that finds nothing becomes 99, far outside the 1.5 px allowed, so a button
    // without visible ink fails instead of passing as centred. The secondary button is treated the
    // same way.
    EXPECT_NEAR(uitest::InkOffsetFromMiddle(*primary, primary->label(), uitest::Rgb{255, 255, 255})
                    .value_or(99),
                0, 1.5)
        << "primary button";
    EXPECT_NEAR(
        uitest::InkOffsetFromMiddle(*secondary, secondary->label(), *secondaryPill).value_or(99), 0,
        1.5)
        << "secondary button";
  }
}

TEST_F(WidgetsUi, FrostedBarIsInvisibleAtRestAndFullyFrostedAt20) {
  w().showPage("scroll-0", false);
  auto* view = w().get<TabScrollView>("tabScroll");
  auto* bar = w().get<FrostedBar>("bar");
  ASSERT_NE(view, nullptr);
  ASSERT_NE(bar, nullptr);
  // A point of the bar with only the background beneath it: between the share button and the
  // title.
  const int x = 100, y = 6;
  // Opacity is switched instead of visibility, so the layout stays put and the same screen point
  // is read with and without the bar's own drawing.
  auto sample = [&](bool barShown) {
    bar->set_opacity(barShown ? 1.0 : 0.0);
    w().settle(120);
    return pixelAt(*bar, x, y);
  };
  // At scroll offset 0 there is no blur, and the pixels with and without the bar may differ by no
  // more than 1 per channel.
  EXPECT_DOUBLE_EQ(bar->params().sigma, 0);
  const Rgb rest = sample(true);
  const Rgb beneath = sample(false);
  EXPECT_NEAR(rest.r, beneath.r, 1);
  EXPECT_NEAR(rest.g, beneath.g, 1);
  EXPECT_NEAR(rest.b, beneath.b, 1);

  // The bar follows the view's scroll controller, so moving the controller is enough; the
  // parameters are checked straight after the jump, with no loop run in between.
  view->controller()->jumpTo(20);
  EXPECT_DOUBLE_EQ(bar->params().sigma, 18);
  EXPECT_DOUBLE_EQ(bar->params().fillAlpha, 0.06);
  EXPECT_DOUBLE_EQ(bar->params().borderAlpha, 0.08);
  const Rgb under = sample(false);
  const Rgb frosted = sample(true);
  // The smooth background blurs to itself; the fill adds white at 6 %.
  auto expect = [](int c) { return c + (255 - c) * 0.06; };
  EXPECT_NEAR(frosted.r, expect(under.r), 3);
  EXPECT_NEAR(frosted.g, expect(under.g), 3);
  EXPECT_NEAR(frosted.b, expect(under.b), 3);
  // On a bright ground the tolerance of 3 could hide a missing fill: at 210 the fill adds only
  // 2.7. Asking for a clear rise in the sum rules that out.
  EXPECT_GT(frosted.r + frosted.g + frosted.b, under.r + under.g + under.b + 10);
  // The bottom border: white at 8 % more on the bar's last row.
  view->controller()->jumpTo(10);
  // Half the distance gives half the blur, 9 of 18, so the frost grows with the scroll and does
  // not switch on at a threshold.
  EXPECT_DOUBLE_EQ(bar->params().sigma, 9);
}

TEST_F(WidgetsUi, BlurHeaderHeightUnderATopInset) {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  // The insets are attached to the page, and the headers inside look them up from their own place
  // in the tree. Only the top one is set, to 24.
  provideInsets(*page, ScreenInsets{EdgeInsets{0, 24, 0, 0}, {}});
  auto controller = std::make_shared<ScrollController>();
  auto* plain = Gtk::make_managed<BlurHeader>(
      std::string("Title"), [] {}, controller);
  auto* withBottom = Gtk::make_managed<BlurHeader>(
      std::nullopt, [] {}, controller, Gtk::make_managed<Gtk::Label>("x"), 48.0);
  page->pack_start(*plain, Gtk::PACK_SHRINK);
  page->pack_start(*withBottom, Gtk::PACK_SHRINK);
  w().showPage("fields", false);
  // The overlay has room for one main child, so the gallery page must be destroyed before this box
  // can take its place.
  gtk_widget_destroy(GTK_WIDGET(w().root().get_children().front()->gobj()));
  w().root().add(*page);
  page->show_all();
  w().settle(100);
  // 76 is the inset of 24 plus 52 for the bar itself; a bottom part of 48 makes it 124. The
  // allocated heights below must agree, so that space reserved with heightFor matches what the
  // header takes up.
  EXPECT_DOUBLE_EQ(BlurHeader::heightFor(*plain), 76);
  EXPECT_DOUBLE_EQ(BlurHeader::heightFor(*plain, 48), 124);
  EXPECT_EQ(plain->get_allocated_height(), 76);
  EXPECT_EQ(withBottom->get_allocated_height(), 124);
  EXPECT_EQ(plain->backButton().get_allocated_width(), 40);
}

TEST_F(WidgetsUi, DirectionalFlipMirrorsOnlyRightToLeft) {
  w().showPage("pictures", false);
  EXPECT_FALSE(w().get<DirectionalFlip>("flip.back")->mirrored());
  // The widget is looked up again after each page change, because a pointer fetched before the
  // switch may not belong to the page now shown.
  w().showPage("pictures", true);
  EXPECT_TRUE(w().get<DirectionalFlip>("flip.back")->mirrored());
  // Puts the shared window back to left-to-right for whatever runs next.
  w().showPage("pictures", false);
}

TEST_F(WidgetsUi, FlagAvatarReadsItsCode) {
  w().showPage("pictures", false);
  // Spaces around a two-letter code do not matter. A three-letter code shows no flag and falls
  // back to its first letter, and the third avatar to a question mark.
  EXPECT_TRUE(w().get<CountryFlagAvatar>("flag.0")->showsFlag());   // " de "
  EXPECT_FALSE(w().get<CountryFlagAvatar>("flag.1")->showsFlag());  // "EUR"
  EXPECT_EQ(w().get<CountryFlagAvatar>("flag.1")->letter(), "E");
  EXPECT_EQ(w().get<CountryFlagAvatar>("flag.2")->letter(), "?");
}

TEST_F(WidgetsUi, ScrollViewReleasesOnlyTheControllerItMade) {
  auto given = std::make_shared<ScrollController>();
  std::weak_ptr<ScrollController> own;
  {
    // The first view is handed a controller and the second gets none, so it has to make its own.
    // Only that second one may be disposed of along with its view.
    auto* a = Gtk::make_managed<TabScrollView>(nullptr, Gtk::make_managed<Gtk::Label>("a"), given);
    auto* b = Gtk::make_managed<TabScrollView>(nullptr, Gtk::make_managed<Gtk::Label>("b"));
    own = b->controller();
    // Holds the second view's controller past the view's end; without this reference there might
    // be no object left to ask whether it was disposed.
    auto ownKeep = own.lock();
    auto* holder = Gtk::make_managed<Gtk::Box>();
    holder->add(*a);
    holder->add(*b);
    w().root().add_overlay(*holder);
    // Destroying the holder destroys both views inside it, as closing a page would.
    gtk_widget_destroy(GTK_WIDGET(holder->gobj()));
    EXPECT_FALSE(given->isDisposed());
    EXPECT_TRUE(ownKeep->isDisposed());
  }
  // The extra reference ended with the block. If anything still held the controller, the weak
  // pointer would not have expired, so this catches a leak that isDisposed cannot show.
  EXPECT_TRUE(own.expired());
}

TEST_F(WidgetsUi, StableInsetsOnlyGrow) {
  auto* outer = Gtk::make_managed<Gtk::Box>();
  auto* stable = Gtk::make_managed<StableInsets>(Gtk::make_managed<Gtk::Label>("x"));
  outer->add(*stable);
  std::vector<double> handed;
  // A bottom inset that appears and goes away again, as with an on-screen keyboard. The label must
  // be handed 0, 34 and then still 34, because the largest value seen is kept.
  for (double bottom : {0.0, 34.0, 0.0}) {
    provideInsets(*outer, ScreenInsets{{}, EdgeInsets{0, 0, 0, bottom}});
    stable->refresh();
    handed.push_back(insetsOf(*stable->get_child()).viewInsets.bottom);
  }
  EXPECT_EQ(handed, (std::vector<double>{0, 34, 34}));
  // This box was never put in a window, so no parent will destroy it and the test does so itself.
  gtk_widget_destroy(GTK_WIDGET(outer->gobj()));
}

TEST_F(WidgetsUi, AnimationStopsWhileHidden) {
  Gtk::Window win;
  win.set_default_size(200, 200);
  auto* bg = Gtk::make_managed<AnimatedGradientBackground>(Assets::splashBg);
  win.add(*bg);
  win.show_all();
  w().settle(200);
  EXPECT_TRUE(bg->animation().isTicking());
  // Hidden but not destroyed: the widget stays in its window, and its animation must stop by
  // itself.
  win.hide();
  w().settle(50);
  EXPECT_FALSE(bg->animation().isTicking());
  // The ticking flag alone would not show stray repaints, so the draw count must also stand still
  // for 300 ms.
  const long drawn = bg->drawCount();
  w().settle(300);
  EXPECT_EQ(bg->drawCount(), drawn);
  win.show();
  w().settle(200);
  EXPECT_TRUE(bg->animation().isTicking());
}

// The window's pixels as RGB, on screen (from the X server) or as a full redraw by the toolkit
// would draw them now.
std::vector<Rgb> shownPixels(Gtk::Window& win) {
  auto window = win.get_window();
  GdkPixbuf* pb =
      gdk_pixbuf_get_from_window(window->gobj(), 0, 0, window->get_width(), window->get_height());
  std::vector<Rgb> out;
  if (!pb) return out;
  const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const guchar* data = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
      // Rows may be padded, so each starts at a multiple of the stride and not of width times
      // channels. A fourth channel, if there is one, is stepped over.
      const guchar* p = data + y * stride + x * n;
      out.push_back(Rgb{p[0], p[1], p[2]});
    }
  }
  // The grab returns a new reference that belongs to the caller, so it is released here.
  g_object_unref(pb);
  return out;
}

std::vector<Rgb> redrawnPixels(Gtk::Window& win) {
  const int w = win.get_window()->get_width(), h = win.get_window()->get_height();
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, w, h);
  // Runs the draw handlers of the whole widget tree into a picture in memory, leaving the screen
  // as it is.
  gtk_widget_draw(GTK_WIDGET(win.gobj()), Cairo::Context::create(image)->cobj());
  // Completes any pending drawing before the bytes are read directly.
  image->flush();
  std::vector<Rgb> out;
  for (int y = 0; y < h; ++y) {
    // This format keeps each pixel in a 32-bit word in the machine's byte order with the top byte
    // unused, hence the shifts: 0x00102030 gives 16, 32, 48.
    const auto* row = reinterpret_cast<const guint32*>(image->get_data() + y * image->get_stride());
    for (int x = 0; x < w; ++x) {
      out.push_back(Rgb{static_cast<int>((row[x] >> 16) & 0xFF),
                        static_cast<int>((row[x] >> 8) & 0xFF), static_cast<int>(row[x] & 0xFF)});
    }
  }
  return out;
}

// The largest gap in any single channel. Lists of different length start at 255, so a size
// mismatch fails any tolerance instead of comparing only the shared part.
int largestDifference(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  int most = a.size() == b.size() ? 0 : 255;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    most = std::max(
        {most, std::abs(a[i].r - b[i].r), std::abs(a[i].g - b[i].g), std::abs(a[i].b - b[i].b)});
  }
  return most;
}

// Counts any inequality, even by 1, because it asks whether the picture moved and not how closely
// two pictures agree.
size_t differingPixels(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  size_t n = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i].r != b[i].r || a[i].g != b[i].g || a[i].b != b[i].b) ++n;
  }
  return n;
}

// The background's steps reach the window without a redraw of what lies above it: the window
// must still change as the picture moves, and show what a full redraw of every widget draws
// (the text and the frosted tile above the picture included), at two moments.
TEST_F(WidgetsUi, BackgroundStepsMoveThePictureAndMatchAFullRedraw) {
  Gtk::Window win;
  win.set_default_size(240, 320);
  auto* stack = Gtk::make_managed<Gtk::Overlay>();
  stack->add(*Gtk::make_managed<AnimatedGradientBackground>(Assets::onboardingBg4));
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->pack_start(*makeLabel("Kelbo", TextStyle{32, 700, ui::Colour::white(1), {}}));
  auto* tile = Gtk::make_managed<GlassIconTile>(
      makeLabel("K", TextStyle{20, 700, ui::Colour::white(1), {}}));
  tile->set_halign(Gtk::ALIGN_CENTER);
  column->pack_start(*tile);
  stack->add_overlay(*column);
  win.add(*stack);
  win.show_all();
  w().settle(600);
  const std::vector<Rgb> first = shownPixels(win);
  ASSERT_FALSE(first.empty());
  // The tolerance of 3 per channel allows for rounding between the two ways of drawing, while text
  // or tile left stale by a step would exceed it.
  EXPECT_LE(largestDifference(first, redrawnPixels(win)), 3);
  w().settle(1500);
  // At 240 by 320 the later check asks for more than 19200 of the 76800 pixels to differ, so a
  // frozen background cannot pass merely by matching its own redraw.
  const std::vector<Rgb> second = shownPixels(win);
  EXPECT_LE(largestDifference(second, redrawnPixels(win)), 3);
  // Over 1.5 s the picture moves by well over ten pixels: most of the soft gradient changes.
  EXPECT_GT(differingPixels(first, second), first.size() / 4);
}

// ---- The alert ----

class AlertUi : public WidgetsUi {
 protected:
  void SetUp() override {
    w().showPage("scroll-0", false);
    // Alerts are raised from this widget, which is fetched anew for each test because the page has
    // just been opened again.
    context_ = w().named("tabScroll");
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    // Whatever a test left open goes with its page.
    w().showPage("scroll-0", false);
    // An alert that survived the page change would make the registry refuse the first one of the
    // next test.
    EXPECT_FALSE(appAlertRegistry().isOpen());
  }
  Gtk::Widget* context_ = nullptr;
};

TEST_F(AlertUi, SecondAlertIsRefusedAtOnceAndTheFirstCompletesTrueWhenClosed) {
  auto first =
      showAppAlert(*context_, "One", "first", "OK", {.tag = std::string(kHomeConnectionErrorTag)});
  auto second = showAppAlert(*context_, "Two", "second", "OK");
  // A refusal is complete on return, without the loop running, and its answer is false. The first
  // alert is still waiting at this point.
  ASSERT_TRUE(second.isDone());
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(first.isDone());
  w().settle(200);
  AppAlert* card = openAppAlertCard();
  ASSERT_NE(card, nullptr);
  auto texts = labelsIn(*card);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "One"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Two"), texts.end());

  // Called without arguments, this closes the alert carrying the home connection error tag, which
  // is why the first alert was given it. The next test shows that another tag is left alone.
  EXPECT_TRUE(closeAppAlert());
  // The result is waited for through the loop, as closing need not complete it within the call.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return first.isDone(); }));
  EXPECT_TRUE(first.get());
  w().settle(300);
  EXPECT_EQ(openAppAlertCard(), nullptr);
  // Not being done means it was accepted, so the registry was freed by the close. It stays open
  // for TearDown to clear.
  auto third = showAppAlert(*context_, "Three", "", "OK");
  EXPECT_FALSE(third.isDone());
}

TEST_F(AlertUi, CloseLeavesOtherAlertsOpen) {
  auto tagged = showAppAlert(*context_, "T", "m", "OK", {.tag = std::string("other")});
  w().settle(50);
  EXPECT_FALSE(closeAppAlert());
  EXPECT_TRUE(appAlertRegistry().isOpen());
  EXPECT_FALSE(tagged.isDone());
}

TEST_F(AlertUi, CloseRemovesTheErrorAlertFromBelowASheet) {
  auto alert = showErrorAlert(
      *context_, std::nullopt, [] {}, std::string(kHomeConnectionErrorTag));
  w().settle(50);
  auto* sheet = Gtk::make_managed<Gtk::Label>("sheet");
  // Added after the alert and so above it; closing has to find the alert by its tag and not take
  // whatever lies on top.
  w().root().add_overlay(*sheet);
  sheet->show();
  EXPECT_TRUE(closeAppAlert());
  w().settle(100);
  EXPECT_TRUE(alert.isDone());
  EXPECT_EQ(sheet->get_parent(), &w().root());
  EXPECT_EQ(openAppAlertCard(), nullptr);
}

TEST_F(AlertUi, ErrorAlertWithoutMessageOrRetry) {
  auto alert = showErrorAlert(*context_);
  w().settle(200);
  AppAlert* card = openAppAlertCard();
  ASSERT_NE(card, nullptr);
  auto l10n = appStrings();
  auto texts = labelsIn(*card);
  // Comparing the whole list checks the default texts and their order, and also that no retry
  // label is present.
  EXPECT_EQ(texts, (std::vector<std::string>{l10n->alertErrorTitle(), l10n->alertErrorMessage(),
                                             l10n->alertOk()}));
  EXPECT_EQ(card->secondaryButton(), nullptr);
  EXPECT_LE(card->get_allocated_width(), AppAlert::kMaxWidth);
  EXPECT_EQ(card->primaryButton().get_allocated_height(), AppAlert::kButtonHeight);
  // The only button closes it.
  card->primaryButton().simulatePress();
  card->primaryButton().simulateRelease(true);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return alert.isDone(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(alert.get());
}

// Every label under `root` that GTK cuts with an ellipsis, or that runs past its own box.
std::vector<std::string> CutLabels(Gtk::Widget& root) {
  std::vector<std::string> out;
  // Labels that are not mapped are skipped, since they have no allocation worth comparing with.
  if (auto* l = dynamic_cast<Gtk::Label*>(&root); l && l->get_mapped()) {
    int w = 0, h = 0;
    l->get_layout()->get_pixel_size(w, h);
    // Pango reports an ellipsis only when text was really cut, not when the mode is merely set.
    // The size comparison finds text that is clipped without one.
    if (pango_layout_is_ellipsized(l->get_layout()->gobj()) || w > l->get_allocated_width() ||
        h > l->get_allocated_height()) {
      out.push_back(l->get_text());
    }
  }
  if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : c->get_children()) {
      auto more = CutLabels(*child);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

TEST_F(AlertUi, ButtonLabelsThatDoNotFitShrinkOrWrapAndAreNeverCut) {
  // In every display language, the longest of the texts that sit on an alert's side-by-side
  // buttons, beside that language's "Cancel" (German's "Erneut versuchen" was cut).
  using Text = const std::string& (AppLocalizations::*)() const;
  // Pointers to member functions, so one list can be applied to the strings of each language in
  // turn.
  const Text buttonTexts[] = {
      &AppLocalizations::alertTryAgain,         &AppLocalizations::settingsLogOutConfirm,
      &AppLocalizations::settingsDeleteConfirm, &AppLocalizations::vpnNotAllowedAllow,
      &AppLocalizations::updateAvailableAction, &AppLocalizations::switchServerConfirm,
      &AppLocalizations::killSwitchConfirmYes,  &AppLocalizations::killSwitchDisconnectConfirm,
  };
  for (std::string_view code : kSupportedLanguageCodes) {
    SCOPED_TRACE(code);
    auto strings = lookupAppLocalizations(Locale(std::string(code)));
    ASSERT_TRUE(strings);
    std::string longest;
    for (Text text : buttonTexts) {
      std::string t = ((**strings).*text)();
      // Counts characters and not bytes: a Cyrillic letter takes two bytes in UTF-8, so byte
      // lengths would pick the wrong text where scripts are mixed.
      if (g_utf8_strlen(t.c_str(), -1) > g_utf8_strlen(longest.c_str(), -1)) longest = t;
    }
    auto alert = showAppAlert(*context_, (*strings)->alertErrorTitle(), "", longest,
                              {.secondaryLabel = (*strings)->alertCancel()});
    w().settle(180);
    AppAlert* card = openAppAlertCard();
    ASSERT_NE(card, nullptr);
    // The labels refit once the layout has settled, later on a loaded machine.
    toolkit::runLoopUntil([&] { return CutLabels(*card).empty(); }, std::chrono::seconds(3));
    EXPECT_EQ(CutLabels(*card), std::vector<std::string>{});
    // Side by side at equal widths, each at the alert's button height.
    ASSERT_NE(card->secondaryButton(), nullptr);
    // One pixel of slack, since an odd width cannot be split into two equal halves.
    EXPECT_NEAR(card->primaryButton().get_allocated_width(),
                card->secondaryButton()->get_allocated_width(), 1);
    EXPECT_EQ(card->primaryButton().get_allocated_height(), AppAlert::kButtonHeight);
    if (code == "de") {
      std::filesystem::create_directories(KELBO_TEST_ARTEFACTS);
      EXPECT_TRUE(
          w().capture(std::filesystem::path(KELBO_TEST_ARTEFACTS) / "alert_buttons_de.png"));
    }
    // Each round has to close its alert, because the next language's would be refused while this
    // one is open.
    card->secondaryButton()->simulatePress();
    card->secondaryButton()->simulateRelease(true);
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return alert.isDone(); }, std::chrono::seconds(2)));
    w().settle(120);
  }
}

TEST_F(AlertUi, ButtonClosesFirstThenRunsItsAction) {
  bool closedWhenRun = false;
  // The action records whether the registry was already free when it ran. An action that opens
  // another alert depends on that order.
  auto alert = showAppAlert(*context_, "T", "m", "Go",
                            {.onPrimary = [&] { closedWhenRun = !appAlertRegistry().isOpen(); },
                             .secondaryLabel = std::string("Cancel")});
  w().settle(200);
  AppAlert* card = openAppAlertCard();
  ASSERT_NE(card, nullptr);
  // Side by side: the secondary at the start (left) side, the primary at the end.
  int sx = 0, sy = 0, px = 0, py = 0;
  // Both corners are converted to the card's coordinates, so they can be compared whatever
  // containers the buttons sit in.
  card->secondaryButton()->translate_coordinates(*card, 0, 0, sx, sy);
  card->primaryButton().translate_coordinates(*card, 0, 0, px, py);
  EXPECT_LT(sx, px);
  EXPECT_EQ(sy, py);
  card->primaryButton().simulatePress();
  card->primaryButton().simulateRelease(true);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return alert.isDone(); }, std::chrono::seconds(2)));
  // Leaves the action a moment to run in case it comes after the result.
  w().settle(20);
  EXPECT_TRUE(closedWhenRun);
}

TEST_F(AlertUi, SwitchServerDialogAnswers) {
  // Confirmed.
  auto yes = showSwitchServerDialog(*context_, {"de", "Germany"}, {"jp", "Japan"});
  w().settle(200);
  ASSERT_NE(openAppAlertCard(), nullptr);
  openAppAlertCard()->primaryButton().simulatePress();
  openAppAlertCard()->primaryButton().simulateRelease(true);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return yes.isDone(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(yes.get());
  // Lets the closed alert go completely before the next dialog is asked for.
  w().settle(300);

  // Cancelled.
  auto no = showSwitchServerDialog(*context_, {"de", "Germany"}, {"jp", "Japan"});
  w().settle(200);
  ASSERT_NE(openAppAlertCard(), nullptr);
  openAppAlertCard()->secondaryButton()->simulatePress();
  openAppAlertCard()->secondaryButton()->simulateRelease(true);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return no.isDone(); }, std::chrono::seconds(2)));
  EXPECT_FALSE(no.get());
  w().settle(300);

  // Refused while another alert is open.
  auto other = showAppAlert(*context_, "Other", "", "OK");
  auto refused = showSwitchServerDialog(*context_, {"de", "Germany"}, {"jp", "Japan"});
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return refused.isDone(); }, std::chrono::seconds(2)));
  // A refusal answers false just like a cancel, so the caller cannot tell the two apart and simply
  // does not switch.
  EXPECT_FALSE(refused.get());
}

}  // namespace
}  // namespace kelbo::app
