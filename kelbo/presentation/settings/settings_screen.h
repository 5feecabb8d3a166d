// The settings page: the account header, the Wi-Fi auto-connect switch, the web account row,
// the general rows and the version. Every action goes through its own SettingsCubit; the page
// draws the state, asks before a log-out or a deletion, opens the language sheet and
// navigates (back, to the register screen, and to the start after a log-out or deletion).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/settings/settings_cubit.h"
#include "kelbo/presentation/settings/settings_widgets.h"
#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

enum class SettingsRowId {
  autoConnect,
  manageAccount,
  language,
  shareApp,
  rateUs,
  privacyPolicy,
  termsOfUse,
  emailSupport,
  shareLogs,
  createAccount,
  logOut,
  deleteData,
};

class SettingsScreen : public Gtk::Box, public LocalizedWidget {
 public:
  // Takes a new holder from the service locator.
  explicit SettingsScreen(const ScreenContext& context);
  // With a holder of the caller's (tests).
  SettingsScreen(std::shared_ptr<toolkit::Router> router, std::shared_ptr<SettingsCubit> cubit);
  ~SettingsScreen() override;

  void localizationsChanged() override;

  SettingsCubit& cubit() { return *cubit_; }
  BlurHeader& header() { return *header_; }
  SettingsHeaderCard& headerCard() { return *headerCard_; }
  VersionFooter& footer() { return *footer_; }
  const std::vector<SettingsSection*>& sections() const { return sections_; }
  // The row on the page now; null when it is not shown.
  SettingsRow* row(SettingsRowId id) const;
  // The Language row's value text.
  std::string languageValue() const { return languageValue_->get_text(); }
  Gtk::ScrolledWindow& scroller() { return *scroller_; }

 private:
  class Page;

  void build();
  void buildContent();
  void show(const SettingsState& state);
  void replaceRow(SettingsRowId id);
  SettingsRow* makeRow(SettingsRowId id);
  Gtk::Widget* busyEnd();
  void back();
  void confirmLogOut();
  void confirmDelete();
  void run(SettingsRowId action);
  void reportFailure(SettingsRowId action);
  void showLanguage();

  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<SettingsCubit> cubit_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<ScrollController> scroll_ = std::make_shared<ScrollController>();
  toolkit::StreamSubscription stateWatch_;
  toolkit::StreamSubscription localeWatch_;
  std::optional<SettingsState> shown_;

  Page* page_ = nullptr;
  BlurHeader* header_ = nullptr;
  Gtk::ScrolledWindow* scroller_ = nullptr;
  Gtk::Box* column_ = nullptr;
  SettingsHeaderCard* headerCard_ = nullptr;
  VersionFooter* footer_ = nullptr;
  AppToggle* autoConnect_ = nullptr;
  Gtk::Label* languageValue_ = nullptr;
  std::vector<SettingsSection*> sections_;
  // Where each row sits: its card and its index there.
  std::map<SettingsRowId, std::pair<SettingsCard*, std::size_t>> rows_;
};

// Shows SettingsScreen on "/settings".
void registerSettingsScreen();

}  // namespace kelbo::app
