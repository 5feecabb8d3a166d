// The privacy gate's state holder: the one acceptance a first start asks for, and the link to
// the privacy policy. It never navigates: it names where the gate leads and the screen goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

enum class PrivacyRoute { home, welcome };

struct PrivacyState {
  std::optional<PrivacyRoute> route;

  friend bool operator==(const PrivacyState&, const PrivacyState&) = default;
};

class PrivacyCubit : public toolkit::Cubit<PrivacyState> {
 public:
  PrivacyCubit(std::shared_ptr<PreferencesDataSource> prefs,
               std::shared_ptr<UrlLauncherService> urlLauncher);

  // Stores the acceptance, then names home or welcome. A failed write fails the future and
  // leaves the gate where it is, so a later tap tries again.
  toolkit::Future<void> accept();
  toolkit::Future<void> openPrivacyPolicy();

 private:
  std::string webLocaleCode() const;

  std::shared_ptr<PreferencesDataSource> prefs_;
  std::shared_ptr<UrlLauncherService> urlLauncher_;
};

}  // namespace kelbo::app
