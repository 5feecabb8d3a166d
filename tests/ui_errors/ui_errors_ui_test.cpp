// An error thrown in any of the application's GTK callbacks, under a private X server with a
// real pointer: each reaches the diagnostic log (the file "Share Logs" gathers), the process
// goes on, and the next click is handled again.
#include <gtest/gtest.h>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/window.h>

#include <memory>
#include <stdexcept>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/ui_errors.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/test_support.h"
#include "tests/ui/gtk_input.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

// Throws from its draw override while `broken`.
class BrokenDrawing : public Gtk::DrawingArea {
 public:
  // A test sets this and the override clears it, so a false value afterwards shows that the
  // override ran.
  bool broken = false;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (broken) {
      // Cleared before the throw, so only one draw fails and later redraws paint normally.
      broken = false;
      throw std::runtime_error("drawing the gauge broke");
    }
    return Gtk::DrawingArea::on_draw(cr);
  }
};

// Logging and error routing are set up before the window exists, so an error in its very first
// draw would already be caught.
class UiErrorsTest : public core::testing::LogDirFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }
  void SetUp() override {
    LogDirFixture::SetUp();
    toolkit::testing::await(core::CrashLog::init());
    ui::routeUiErrorsToFrameworkReport();
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(320, 240);
    window_->move(0, 0);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    button_ = Gtk::make_managed<Gtk::Button>("Tap");
    button_->set_size_request(-1, 80);
    drawing_ = Gtk::make_managed<BrokenDrawing>();
    drawing_->set_size_request(-1, 80);
    box->pack_start(*button_, Gtk::PACK_SHRINK);
    box->pack_start(*drawing_, Gtk::PACK_EXPAND_WIDGET);
    window_->add(*box);
    window_->show_all();
    // The window has to be mapped and laid out before a real pointer can hit the button.
    uitest::Settle(400ms);
  }
  void TearDown() override {
    // The widgets go while the log directory still exists, so an error during their destruction
    // has somewhere to be written.
    window_.reset();
    LogDirFixture::TearDown();
  }
  // Rereads the whole log while the main loop runs, for up to three seconds, because draws, frames
  // and resumed futures need the loop to reach their error.
  bool logShowsSoon(const std::string& text) {
    return toolkit::runLoopUntil([&] { return read(logPath()).find(text) != std::string::npos; },
                                 3s);
  }

  std::unique_ptr<Gtk::Window> window_;
  // Both pointers refer to managed widgets that die with the window.
  Gtk::Button* button_ = nullptr;
  BrokenDrawing* drawing_ = nullptr;
};

TEST_F(UiErrorsTest, AnErrorInASignalHandlerReachesTheLogAndTheNextClickStillWorks) {
  int taps = 0;
  button_->signal_clicked().connect([&] {
    // Only the first click throws, so a count of 2 at the end proves that the handler stayed
    // connected and ran again.
    if (++taps == 1) throw std::runtime_error("the tap handler broke");
  });
  uitest::ClickCentre(*button_);
  ASSERT_EQ(taps, 1) << "the click did not reach the button";
  EXPECT_TRUE(logShowsSoon("UiError: the tap handler broke\nstd::runtime_error"))
      << read(logPath());
  uitest::ClickCentre(*button_);
  EXPECT_EQ(taps, 2);
}

TEST_F(UiErrorsTest, AnErrorInADrawOverrideReachesTheLog) {
  drawing_->broken = true;
  drawing_->queue_draw();
  EXPECT_TRUE(logShowsSoon("UiError: drawing the gauge broke")) << read(logPath());
  EXPECT_FALSE(drawing_->broken) << "the draw override never ran";
}

TEST_F(UiErrorsTest, AnErrorInAFrameCallbackReachesTheLogAndStopsThatAnimation) {
  int frames = 0;
  // The callback never returns a value, so only the exception can end the ticking.
  ui::FrameTicker ticker(*drawing_, [&](std::int64_t) -> bool {
    ++frames;
    throw std::logic_error("a frame callback broke");
  });
  ticker.start();
  EXPECT_TRUE(logShowsSoon("UiError: a frame callback broke\nstd::logic_error")) << read(logPath());
  // Long enough for many more frames; a count still at 1 shows that no further frame was
  // delivered.
  uitest::Settle(200ms);
  EXPECT_EQ(frames, 1);
  EXPECT_FALSE(ticker.ticking());
}

// The expected prefix is "Uncaught" and not "UiError", because this exception ends up in a future
// and does not leave a GTK callback.
TEST_F(UiErrorsTest, AnErrorOfAFutureResumedOnTheLoopReachesTheLog) {
  toolkit::Completer<void> tapped;
  button_->signal_clicked().connect([&] { tapped.complete(); });
  // A screen's action that nobody awaits: it resumes on the loop after the tap and fails.
  auto action = [](toolkit::Future<void> tap) -> toolkit::Future<void> {
    co_await tap;
    throw std::runtime_error("a resumed action broke");
  };
  // The action takes its future before the click, so the tap is what lets it go on to the throw.
  toolkit::unawaited(action(tapped.future()));
  uitest::ClickCentre(*button_);
  EXPECT_TRUE(logShowsSoon("Uncaught: a resumed action broke")) << read(logPath());
}

}  // namespace
}  // namespace kelbo::app
