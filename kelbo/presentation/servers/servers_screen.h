// The server list page: every country of the catalog as a card, a search field with a voice
// button under the header, and the chosen server handed back to whoever pushed the page (as
// the pop result, a std::any holding a VpnServer). The page never dials.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/servers/servers_cubit.h"
#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/router.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class SpeechService;

// The microphone of the search field: white while listening, with two rings spreading from
// it on a 1.6 s loop; dimmed and still otherwise.
class VoiceWaves : public Gtk::Widget {
 public:
  static constexpr int kSide = 40;
  static constexpr std::chrono::milliseconds kPeriod{1600};

  VoiceWaves();
  void setListening(bool listening);
  bool listening() const { return listening_; }
  const ui::AnimationController& animation() const { return controller_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  ui::AnimationController controller_;
  bool listening_ = false;
};

// The search bar under the header: a search icon, the text input and the microphone button.
class ServerSearchField : public GlassBox {
 public:
  static constexpr int kHeight = 48;
  ServerSearchField(std::function<void(const std::string&)> onChanged, Action onMic);

  Gtk::Entry& entry() { return entry_; }
  PressableScale& mic() { return *mic_; }
  VoiceWaves& waves() { return *waves_; }
  void setHint(const std::string& hint) { entry_.set_placeholder_text(hint); }

 private:
  Gtk::Entry entry_;
  PressableScale* mic_;
  VoiceWaves* waves_;
};

// One country's card: the header row (flag, name, server count, and an arrow when it holds
// more than one server) and, while expanded, a row per server with its radio mark.
class CountryCard : public GlassBox {
 public:
  CountryCard(CountryGroup group, std::function<void()> onHeaderTap,
              std::function<void(const VpnServer&)> onServerTap);

  // Shows the expansion and the selection; rows are made when the card first expands.
  void present(bool expanded, const std::optional<VpnServer>& selected,
               const AppLocalizations& l10n);
  const CountryGroup& group() const { return group_; }
  PressableScale& header() { return *header_; }
  // The server rows shown now (empty while collapsed).
  std::vector<PressableScale*> rows() const;
  // The card is outlined: collapsed, with the selected server among its servers.
  bool outlined() const;
  double arrowTurn() const;

 private:
  class Arrow;
  class Radio;
  void buildRows(const AppLocalizations& l10n);

  CountryGroup group_;
  std::function<void(const VpnServer&)> onServerTap_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  PressableScale* header_ = nullptr;
  Gtk::Label* name_ = nullptr;
  Gtk::Label* count_ = nullptr;
  Arrow* arrow_ = nullptr;
  Gtk::Box* rowsBox_ = nullptr;
  std::vector<PressableScale*> rows_;
  std::vector<Radio*> radios_;
  bool expanded_ = false;
};

class ServersScreen : public AnimatedGradientBackground, public LocalizedWidget {
 public:
  enum class Body { loading, list, noResults, loadFailed, empty };

  // Takes its holder and the speech service from the service locator.
  ServersScreen(std::shared_ptr<toolkit::Router> router, ServersRouteArgs args);
  ServersScreen(std::shared_ptr<toolkit::Router> router, ServersRouteArgs args,
                std::shared_ptr<ServersCubit> cubit, std::shared_ptr<SpeechService> speech);
  ~ServersScreen() override;

  void localizationsChanged() override;

  ServersCubit& cubit() { return *cubit_; }
  BlurHeader& header() { return *header_; }
  ServerSearchField& searchField() { return *search_; }
  Body body() const { return body_; }
  // The cards shown now, in order.
  std::vector<CountryCard*> visibleCards() const;
  CountryCard* cardFor(const std::string& key) const;
  PressableScale& retryButton() { return *retry_; }
  PressableScale& clearSearchButton() { return *clearSearch_; }
  const Gtk::Label& noResultsLabel() const { return *noResultsText_; }
  const Gtk::Label& emptyLabel() const { return *emptyText_; }
  bool listening() const { return listening_; }
  Gtk::ScrolledWindow& scroller() { return scroller_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void build();
  void fillTexts();
  void onState(const ServersState& state);
  void rebuildCards(const ServersState& state);
  void showBody(Body body);
  void onHeaderTap(const CountryGroup& group);
  toolkit::Future<void> connectTo(VpnServer server, std::shared_ptr<bool> alive);
  void back();
  void clearSearch();
  void dropFocus();
  toolkit::Future<void> toggleVoice(std::shared_ptr<bool> alive);
  void setListening(bool listening);
  void showVoiceError();

  std::shared_ptr<toolkit::Router> router_;
  ServersRouteArgs args_;
  std::shared_ptr<ServersCubit> cubit_;
  std::shared_ptr<SpeechService> speech_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  toolkit::StreamSubscription subscription_;
  std::shared_ptr<ScrollController> scroll_ = std::make_shared<ScrollController>();
  bool listening_ = false;
  bool errorShown_ = false;
  Body body_ = Body::loading;
  std::optional<ServersState> shown_;

  Gtk::EventBox focusCatcher_;
  Gtk::Overlay overlay_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  ScrollSurface surface_{column_};
  BlurHeader* header_ = nullptr;
  std::string titleText_;
  ServerSearchField* search_ = nullptr;
  Gtk::Spinner* spinner_ = nullptr;
  Gtk::Box* list_ = nullptr;
  std::vector<CountryCard*> cards_;
  Gtk::Box* noResults_ = nullptr;
  Gtk::Label* noResultsText_ = nullptr;
  PressableScale* clearSearch_ = nullptr;
  Gtk::Label* clearSearchLabel_ = nullptr;
  Gtk::Box* loadFailed_ = nullptr;
  Gtk::Label* loadFailedText_ = nullptr;
  PressableScale* retry_ = nullptr;
  Gtk::Label* retryLabel_ = nullptr;
  Gtk::Label* emptyText_ = nullptr;
};

// Makes ServersScreen the page of AppRoutes::servers.
void registerServersScreen();

}  // namespace kelbo::app
