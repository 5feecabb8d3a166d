/*
 * Drives AppLocaleCubit against a real preference store in a temporary folder, with a fake device
 * language list and a captured shell log. Cubit and preferences are registered in getIt, because
 * setLocale finds the store there and appStrings finds the cubit there. Writes are posted, so a
 * test must drain the loop before it reads the stored code.
 */
#include "kelbo/core/localization/app_locale_cubit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/localization/locale_resolution.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {
namespace {

namespace fs = std::filesystem;

class LocaleCubitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    getIt.reset();
    // The sink captures this fixture, so TearDown has to remove it before the object goes away.
    setShellLogSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
    std::string tmpl = (fs::temp_directory_path() / "kelbo-locale-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    prefs_ = std::make_shared<PreferencesDataSource>(PreferenceStore::Open(dir_));
    getIt.registerSingleton<PreferencesDataSource>(prefs_);
    cubit_ = std::make_shared<AppLocaleCubit>();
    getIt.registerSingleton<AppLocaleCubit>(cubit_);
    Device({"de"});
  }
  void TearDown() override {
    // Runs the writes still queued while the store's folder exists; it is deleted further down.
    toolkit::drainLoop();
    getIt.reset();
    setShellLogSinkForTesting(nullptr);
    setPlatformLocalesForTesting(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Device(std::vector<Locale> list) {
    setPlatformLocalesForTesting([list] { return list; });
  }
  // Lets tests name locales as text, parses them and passes the list to the overload above.
  void Device(std::initializer_list<const char*> names) {
    std::vector<Locale> list;
    for (const char* n : names) list.push_back(Locale::Parse(n));
    Device(list);
  }

  fs::path dir_;
  std::shared_ptr<PreferencesDataSource> prefs_;
  std::shared_ptr<AppLocaleCubit> cubit_;
  std::vector<std::string> lines_;
};

TEST_F(LocaleCubitTest, SetLocaleEmitsLogsThenStores) {
  cubit_->setLocale(Locale("pt"));
  EXPECT_EQ(cubit_->state().locale, Locale("pt"));
  EXPECT_EQ(lines_, std::vector<std::string>{"Locale: set to pt"});
  EXPECT_FALSE(prefs_->appLocaleCode()) << "the write is started, not awaited";
  // Runs the posted write, which is why the code is there one line later and was not before.
  toolkit::drainLoop();
  EXPECT_EQ(prefs_->appLocaleCode(), "pt");
  EXPECT_EQ(cubit_->effectiveLanguageCode(), "pt");
  EXPECT_EQ(websiteLanguageCode(), "pt");

  // No locale clears the stored code, and the effective language returns to "de", the device list
  // from SetUp.
  cubit_->setLocale(std::nullopt);
  toolkit::drainLoop();
  EXPECT_FALSE(prefs_->appLocaleCode());
  EXPECT_EQ(lines_.back(), "Locale: set to system default");
  EXPECT_EQ(cubit_->effectiveLanguageCode(), "de");
}

TEST_F(LocaleCubitTest, RestoreSaved) {
  cubit_->restoreSaved(std::nullopt);
  // Null and empty both mean no choice, which equals the starting state, so neither call emits or
  // logs.
  cubit_->restoreSaved(std::string());
  EXPECT_FALSE(cubit_->state().locale);
  EXPECT_TRUE(lines_.empty()) << "already following the device: nothing to do";

  cubit_->restoreSaved(std::string("de"));
  EXPECT_EQ(cubit_->state().locale, Locale("de"));
  EXPECT_EQ(lines_, std::vector<std::string>{"Locale: restored de"});
  cubit_->restoreSaved(std::string("de"));
  EXPECT_EQ(lines_.size(), 1u);

  // A code outside the 48 is applied as chosen, and everything shows English.
  cubit_->restoreSaved(std::string("xx"));
  EXPECT_EQ(cubit_->state().locale, Locale("xx"));
  // "xx" matches no supported language: resolveAppLocale takes its English fallback, while
  // appStrings keeps the "en" it starts its search with.
  EXPECT_EQ(cubit_->effectiveLanguageCode(), "en");
  EXPECT_EQ(appStrings()->catalogLocale(), "en");
  toolkit::drainLoop();
  EXPECT_FALSE(prefs_->appLocaleCode()) << "restoring never writes the preference";
}

TEST_F(LocaleCubitTest, AppStringsLooksAtThePrimaryDeviceLanguageOnly) {
  getIt.reset();  // no holder registered: the device decides
  Device({"fy_NL", "de_DE"});
  // appStrings takes just the first entry, fy, which has no catalog, and ends at English;
  // appLanguageCode goes on through the list and finds de.
  EXPECT_EQ(appStrings()->catalogLocale(), "en");
  EXPECT_EQ(appLanguageCode(std::nullopt), "de");
  Device({});
  EXPECT_EQ(appStrings()->catalogLocale(), "en");
  // The retired code iw is matched as he on both routes.
  Device({"iw_IL"});
  auto he = appStrings();
  EXPECT_EQ(he->catalogLocale(), "he");
  EXPECT_EQ(appLanguageCode(std::nullopt), "he");
}

}  // namespace
}  // namespace kelbo::app
