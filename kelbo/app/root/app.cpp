#include "kelbo/app/root/app.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/box.h>

#include "kelbo/app/root/update_bindings.h"
#include "kelbo/core/localization/locale_resolution.h"
#include "kelbo/core/localization/toolkit_texts.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/theme/app_theme.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/pop_scope.h"
#include "kelbo/presentation/widgets/modal_layer.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {

constexpr guint kPointerBackButton = 8;

PageOverlay& pageOverlay() {
  static PageOverlay overlay;
  return overlay;
}

bool rightToLeft(std::string_view language) { return language == "ar" || language == "he"; }

}  // namespace

void setPageOverlay(PageOverlay overlay) { pageOverlay() = std::move(overlay); }

std::unique_ptr<App> App::create(Gtk::Overlay& root, GtkApplication* application) {
  return std::unique_ptr<App>(new App(root, application));
}

App::App(Gtk::Overlay& root, GtkApplication* application) : root_(root), application_(application) {
  state_ = std::make_shared<AppRootState>(AppRootState::Platform{
      .exitApplication =
          [this] {
            if (application_) {
              g_application_quit(G_APPLICATION(application_));
            } else if (window_) {
              window_->close();
            }
          },
      // This desktop has no system back gesture to claim.
      .setFrameworkHandlesBack = [](bool) {},
  });
  bindUpdateServices();
  router_ = createAppRouter();
  state_->initState();

  root_.get_style_context()->add_class(AppTheme::kStyleClass);
  applyAppTheme(AppTheme::dark());

  locale_ = getIt.get<AppLocaleCubit>();
  applyLocale(locale_->state());
  // Every text follows at once, on every page of the stack: pages that can refresh their texts
  // in place are told and keep their state; the others are built again. Subscribed before the
  // first page exists: the splash starts the services at once, and the saved language they
  // restore must not be missed.
  localeChanges_ = locale_->stream().listen([this](const AppLocaleState& s) {
    applyLocale(s);
    notifyLocalizationsChanged(root_);
    if (view_) view_->rebuildAll();
  });
  view_ =
      std::make_unique<RouterView>(router_, [this](Gtk::Widget* page) { return wrapPage(page); });
  view_->setOnNavigated([this] { state_->onNavigationNotification(router_->canPop()); });
  view_->show();
  root_.add(*view_);

  attachToWindow();
  connections_.push_back(
      root_.signal_hierarchy_changed().connect([this](Gtk::Widget*) { attachToWindow(); }));
}

App::~App() {
  for (auto& c : connections_) c.disconnect();
  for (auto& c : windowConnections_) c.disconnect();
  localeChanges_.cancel();
  state_->dispose();
  if (view_) static_cast<Gtk::Container&>(root_).remove(*view_);
}

void App::applyLocale(const AppLocaleState& state) {
  const std::string language = appLanguageCode(state.locale);
  auto strings = lookupAppLocalizations(Locale(language));
  if (strings) {
    provideRootLocalizations(root_, std::shared_ptr<const AppLocalizations>(std::move(*strings)));
  }
  // GTK's own texts (menus of text fields and the like) follow the same language.
  applyToolkitTexts(language);
  const auto direction = rightToLeft(language) ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR;
  Gtk::Widget::set_default_direction(direction);
}

Gtk::Widget* App::wrapPage(Gtk::Widget* page) {
  if (!page) {
    // An absent page is an empty box of no size.
    auto* empty = Gtk::make_managed<Gtk::Box>();
    empty->set_size_request(0, 0);
    page = empty;
  }
  auto* inset = Gtk::make_managed<Gtk::Box>();
  inset->set_name("DesktopTopInset");
  ScreenInsets insets = insetsOf(root_);
  insets.padding.top = desktopTopInset(insets.padding.top);
  provideInsets(*inset, insets);
  inset->pack_start(*page, Gtk::PACK_EXPAND_WIDGET);
  inset->show();
  if (auto& overlay = pageOverlay()) {
    if (Gtk::Widget* wrapped = overlay(inset)) return wrapped;
  }
  return inset;
}

void App::attachToWindow() {
  auto* window = dynamic_cast<Gtk::Window*>(root_.get_toplevel());
  if (!window || window == window_) return;
  // The view draws the first frame in an off-screen window before it takes the root in: that
  // window is never the user's, and its state says nothing of the lifecycle.
  if (GTK_IS_OFFSCREEN_WINDOW(window->gobj())) return;
  for (auto& c : windowConnections_) c.disconnect();
  windowConnections_.clear();
  window_ = window;
  window_->set_title(kTitle);
  window_->get_style_context()->add_class(AppTheme::kStyleClass);
  window_->add_events(Gdk::KEY_PRESS_MASK | Gdk::BUTTON_PRESS_MASK | Gdk::STRUCTURE_MASK |
                      Gdk::FOCUS_CHANGE_MASK);
  auto refresh = [this] { updateLifecycle(); };
  windowConnections_.push_back(
      window_->signal_window_state_event().connect([refresh](GdkEventWindowState*) {
        refresh();
        return false;
      }));
  windowConnections_.push_back(window_->signal_focus_in_event().connect([refresh](GdkEventFocus*) {
    refresh();
    return false;
  }));
  windowConnections_.push_back(window_->signal_focus_out_event().connect([refresh](GdkEventFocus*) {
    refresh();
    return false;
  }));
  windowConnections_.push_back(window_->signal_map().connect(refresh));
  windowConnections_.push_back(window_->signal_unmap().connect(refresh));
  windowConnections_.push_back(window_->signal_key_press_event().connect(
      [this](GdkEventKey* e) {
        const bool alt = (e->state & GDK_MOD1_MASK) != 0;
        if (e->keyval == GDK_KEY_Back || (alt && e->keyval == GDK_KEY_Left)) {
          handleBackRequest();
          return true;
        }
        return false;
      },
      false));
  windowConnections_.push_back(window_->signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        if (e->button != kPointerBackButton) return false;
        handleBackRequest();
        return true;
      },
      false));
  updateLifecycle();
}

void App::updateLifecycle() {
  if (!window_) return;
  // The lifecycle starts when the window is first shown, not while it is being built.
  if (!reported_ && !window_->get_mapped()) return;
  // Visibility comes from the widget's mapping: the window's "withdrawn" flag lags behind a
  // fresh map and would read as a trip to the background at start.
  bool iconified = false;
  if (auto gdk = window_->get_window()) {
    iconified = (gdk->get_state() & Gdk::WINDOW_STATE_ICONIFIED) != 0;
  }
  const AppLifecycleState now =
      lifecycleForWindow(window_->get_mapped(), iconified, window_->has_toplevel_focus());
  for (AppLifecycleState step : lifecycleSteps(reported_, now)) {
    state_->didChangeAppLifecycleState(step);
    reportAppLifecycleStep(step);
  }
  reported_ = now;
}

void App::handleBackRequest() {
  // An alert or a sheet is on top of the page: back closes it, as Escape does, and never
  // leaves the page beneath it.
  if (dismissTopModalLayer()) return;
  if (state_->didPopRoute()) return;
  // The screen on top may refuse to be left; the view first catches up with the router, so the
  // screen asked is the one on top of the stack that would be popped.
  view_->sync();
  if (auto* scope = dynamic_cast<PopScope*>(view_->currentScreen()); scope && !scope->canPop()) {
    return;
  }
  router_->pop();
}

}  // namespace kelbo::app
