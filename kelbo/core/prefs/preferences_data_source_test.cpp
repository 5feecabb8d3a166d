/*
 * Exercises PreferencesDataSource on a real PreferenceStore, in a temporary directory made anew
 * for each test. A restart is played by calling Open() again on the same directory: the second
 * object knows only what the first one put on disk, which separates saved values from those merely
 * held in memory. Tests of damaged input plant a file with WriteFile() before opening, then look
 * at the values served, the files left behind and the captured log lines.
 */
#include "kelbo/core/prefs/preferences_data_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo/core/platform/shell_log.h"

namespace kelbo::app {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so paths and captured lines do not carry
// over from one test to the next.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelbo-prefs-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, which is why it needs a
    // writable buffer and why tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Only the path is set here. The directory itself is not created, so a plain Open() starts
    // from a missing one, as on a first run.
    dir_ = root_ / "com.kelbo.app";
    setShellLogSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be taken out before the fixture is destroyed.
    setShellLogSinkForTesting(nullptr);
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, so a cleanup problem
    // does not fail the test.
    fs::remove_all(root_, ec);
  }

  PreferencesDataSource Open() { return PreferencesDataSource(PreferenceStore::Open(dir_)); }
  fs::path file() const { return dir_ / PreferenceStore::kFileName; }
  void WriteFile(const std::string& text) {
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the text has left its buffer
    // before a test opens the store.
    std::ofstream(file()) << text;
  }
  // Matches by prefix, whatever follows the dash. dir_ must exist as a directory, because the
  // iterator throws otherwise.
  std::vector<fs::path> Aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("preferences.json.corrupt-"))
        out.push_back(e.path());
    }
    return out;
  }

  fs::path root_;
  fs::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(PrefsTest, FreshInstallationReadsDefaults) {
  auto prefs = Open();
  EXPECT_FALSE(prefs.isOnboarded());
  EXPECT_FALSE(prefs.hasAcceptedPrivacy());
  EXPECT_FALSE(prefs.killSwitchEnabled());
  EXPECT_FALSE(prefs.killSwitchOsConfigured());
  EXPECT_FALSE(prefs.killSwitchPushEnabled());
  EXPECT_FALSE(prefs.autoConnectWifi());
  EXPECT_FALSE(prefs.rateUsShown());
  // For the optional getters this checks that there is no value at all; a stored 0 would fail it.
  EXPECT_FALSE(prefs.selectedServerId());
  EXPECT_FALSE(prefs.selectedServerHost());
  EXPECT_FALSE(prefs.lastServerId());
  EXPECT_FALSE(prefs.lastServerHost());
  EXPECT_FALSE(prefs.sessionStartedAt());
  EXPECT_FALSE(prefs.updatePromptedBuild());
  EXPECT_FALSE(prefs.userId());
  EXPECT_FALSE(prefs.email());
  EXPECT_FALSE(prefs.pendingAutoLoginUserId());
  EXPECT_FALSE(prefs.appLocaleCode());
  EXPECT_TRUE(prefs.multiHopChain().empty());
  EXPECT_TRUE(prefs.multiHopDialledChain().empty());
  EXPECT_FALSE(fs::exists(file())) << "reading alone writes nothing";
}

TEST_F(PrefsTest, EveryKeySurvivesARestart) {
  {
    // The inner scope destroys the first object before the file is opened again, so the later
    // checks cannot lean on its memory.
    auto prefs = Open();
    ASSERT_TRUE(prefs.setOnboarded().get());
    ASSERT_TRUE(prefs.setPrivacyAccepted().get());
    ASSERT_TRUE(prefs.setKillSwitchEnabled(true).get());
    ASSERT_TRUE(prefs.setKillSwitchOsConfigured(true).get());
    ASSERT_TRUE(prefs.setKillSwitchPushEnabled(true).get());
    ASSERT_TRUE(prefs.setAutoConnectWifi(true).get());
    ASSERT_TRUE(prefs.setNotificationsAsked().get());
    // Similar settings get different values (2017989 and 2018259, uid-1 and uid-2, DE/NL and
    // FR/SE), so two keys mixed up would show in the checks below.
    ASSERT_TRUE(prefs.setSelectedServer(2'017'989).get());
    ASSERT_TRUE(prefs.setLastServerId(2'018'259).get());
    ASSERT_TRUE(prefs.setLastServerHost().get());
    ASSERT_TRUE(prefs.setUpdatePromptedBuild(57).get());
    ASSERT_TRUE(prefs.setUserId("uid-1").get());
    ASSERT_TRUE(prefs.setEmail("ann@example.com").get());
    ASSERT_TRUE(prefs.setPendingAutoLoginUserId("uid-2").get());
    ASSERT_TRUE(prefs.setAppLocaleCode("de").get());
    ASSERT_TRUE(prefs.setMultiHopChain({"DE", "NL"}).get());
    ASSERT_TRUE(prefs.setMultiHopDialledChain({"FR", "SE"}).get());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0600 means that only the owner may
  // read or write the file, which holds the user id and e-mail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the preferences file may remain, so a helper file left over from writing would be
  // caught here.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path(), file()) << "leftover " << e.path();

  auto prefs = Open();
  EXPECT_TRUE(prefs.isOnboarded());
  EXPECT_TRUE(prefs.hasAcceptedPrivacy());
  EXPECT_TRUE(prefs.killSwitchEnabled());
  EXPECT_TRUE(prefs.killSwitchOsConfigured());
  EXPECT_TRUE(prefs.killSwitchPushEnabled());
  EXPECT_TRUE(prefs.autoConnectWifi());
  EXPECT_EQ(prefs.selectedServerId(), 2'017'989);
  EXPECT_EQ(prefs.selectedServerHost(), "vpn2");
  EXPECT_EQ(prefs.lastServerId(), 2'018'259);
  EXPECT_EQ(prefs.lastServerHost(), "vpn2");
  EXPECT_EQ(prefs.updatePromptedBuild(), 57);
  EXPECT_EQ(prefs.userId(), "uid-1");
  EXPECT_EQ(prefs.email(), "ann@example.com");
  EXPECT_EQ(prefs.pendingAutoLoginUserId(), "uid-2");
  EXPECT_EQ(prefs.appLocaleCode(), "de");
  EXPECT_EQ(prefs.multiHopChain(), (std::vector<std::string>{"DE", "NL"}));
  EXPECT_EQ(prefs.multiHopDialledChain(), (std::vector<std::string>{"FR", "SE"}));

  // The file is one JSON object of prefixed keys.
  auto doc = base::ParseJson(*base::ReadFile(file()));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["kelbo.app_locale"], "de");
  // Read from the raw document because the class has no getter for this key.
  EXPECT_EQ((*doc)["kelbo.notifications_asked"], true);

  ASSERT_TRUE(prefs.setAppLocaleCode(std::nullopt).get());
  ASSERT_TRUE(prefs.clearPendingAutoLoginUserId().get());
  auto again = Open();
  EXPECT_FALSE(again.appLocaleCode()) << "none removes the key: the next start follows the device";
  EXPECT_FALSE(again.pendingAutoLoginUserId());
}

TEST_F(PrefsTest, SessionStartKeepsWholeMilliseconds) {
  using namespace std::chrono;
  auto prefs = Open();
  // The tail is 999.999 ms. Rounding down gives 999 ms, while rounding to nearest would move the
  // time to a full second past noon.
  const sys_time<microseconds> noon = sys_days{2024y / 3 / 1} + 12h + 999999us;
  ASSERT_TRUE(prefs.setSessionStartedAt(noon).get());
  // Reads through a newly opened store, so the value compared has gone through the file.
  auto read = Open().sessionStartedAt();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sys_days{2024y / 3 / 1} + 12h + 999ms);
  // Before the epoch, rounding still goes towards the past.
  ASSERT_TRUE(prefs.setSessionStartedAt(system_clock::time_point(-1500us)).get());
  EXPECT_EQ(Open().sessionStartedAt(), system_clock::time_point(-2ms));
  ASSERT_TRUE(prefs.clearSessionStartedAt().get());
  EXPECT_FALSE(Open().sessionStartedAt());
}

TEST_F(PrefsTest, SignOutClearsIdentityOnlyAndClearAllClearsEverything) {
  auto prefs = Open();
  // These three settings are not part of the identity and serve as the control group: they must
  // outlive sign-out and fall only to clearAll().
  ASSERT_TRUE(prefs.setKillSwitchEnabled(true).get());
  ASSERT_TRUE(prefs.setSelectedServer(7).get());
  ASSERT_TRUE(prefs.setAppLocaleCode("fr").get());
  ASSERT_TRUE(prefs.setUserId("u").get());
  ASSERT_TRUE(prefs.setEmail("e@example.com").get());
  ASSERT_TRUE(prefs.setPendingAutoLoginUserId("p").get());

  ASSERT_TRUE(prefs.clearAuthIdentity().get());
  auto after = Open();
  EXPECT_FALSE(after.userId());
  EXPECT_FALSE(after.email());
  EXPECT_FALSE(after.pendingAutoLoginUserId());
  EXPECT_TRUE(after.killSwitchEnabled());
  EXPECT_EQ(after.selectedServerId(), 7);
  EXPECT_EQ(after.appLocaleCode(), "fr");

  // Called on the first object, which has stayed open throughout; the result is again judged from
  // a separate one.
  ASSERT_TRUE(prefs.clearAll().get());
  auto cleared = Open();
  EXPECT_FALSE(cleared.killSwitchEnabled());
  EXPECT_FALSE(cleared.selectedServerId());
  EXPECT_FALSE(cleared.appLocaleCode());
}

TEST_F(PrefsTest, FailedWriteIsReportedAndTheValueStaysForTheRun) {
  auto prefs = Open();
  // One write succeeds first, so the directory exists and there is an earlier value whose survival
  // in memory can be checked.
  ASSERT_TRUE(prefs.setAutoConnectWifi(true).get());
  // The data directory disappears and a file takes its name: no write can land.
  fs::remove_all(dir_);
  std::ofstream(dir_) << "in the way";
  base::Status status = prefs.setKillSwitchEnabled(true).get();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("prefs: ")) << status.error().message();
  // The value from the failed write and the one whose file was deleted are both still served from
  // memory.
  EXPECT_TRUE(prefs.killSwitchEnabled());
  EXPECT_TRUE(prefs.autoConnectWifi());
  // Clearing has to write as well, so it reports the same obstacle.
  EXPECT_FALSE(prefs.clearAll().get());
}

TEST_F(PrefsTest, CorruptOrForeignFileIsKeptAsideAndDefaultsServe) {
  // The last case passes its length, 10, because it contains a zero byte: three bytes and the
  // seven letters of "garbage". Built from the pointer alone, the string would end after two
  // bytes.
  const std::string cases[] = {
      "{\"kelbo.onboarded\": tru",                             // cut short
      "[true]",                                                // not an object
      "{\"flutter.onboarded\": true}",                         // another program's keys
      "{\"kelbo.onboarded\": true, \"kelbo.x\": {\"a\": 1}}",  // a value of no supported kind
      "{\"kelbo.x\": 1.5}",
      std::string("\xff\xfe\x00garbage", 10),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Each case starts with no directory and no captured lines; otherwise the counts of one below
    // would include earlier cases.
    fs::remove_all(dir_);
    lines_.clear();
    WriteFile(text);
    auto prefs = Open();
    // Holds even for the fourth case, where the flag itself is well formed and true: one
    // unsupported value rejects the whole file.
    EXPECT_FALSE(prefs.isOnboarded());
    EXPECT_FALSE(fs::exists(file()));
    auto aside = Aside();
    // Must stop the test on failure, because the next check indexes the first element.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*base::ReadFile(aside[0]), text) << "the old file is kept whole";
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("Prefs: ")) << lines_[0];
    // New values go to a fresh file; the kept copy stays.
    ASSERT_TRUE(prefs.setOnboarded().get());
    EXPECT_TRUE(Open().isOnboarded());
    EXPECT_EQ(Aside().size(), 1u);
  }
}

// The counterpart to the case above: strings are a supported kind, so the file is accepted and
// only the getters that expect another kind fall back. The correctly typed flag beside them still
// reads true.
TEST_F(PrefsTest, ValueOfAnotherKindReadsAsDefault) {
  WriteFile(
      "{\"kelbo.onboarded\": \"yes\", \"kelbo.selected_server_id\": \"7\", "
      "\"kelbo.privacy_accepted\": true}");
  auto prefs = Open();
  EXPECT_FALSE(prefs.isOnboarded());
  EXPECT_FALSE(prefs.selectedServerId());
  EXPECT_TRUE(prefs.hasAcceptedPrivacy());
  EXPECT_TRUE(Aside().empty());
}

TEST_F(PrefsTest, UnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  // The "directory" is a plain file: nothing under it can be read, moved or written.
  fs::create_directories(root_);
  std::ofstream(root_ / "plain") << "keep me";
  // Goes around Open() because the path handed to the store has to be the plain file, not dir_.
  auto prefs = PreferencesDataSource(PreferenceStore::Open(root_ / "plain"));
  EXPECT_FALSE(prefs.isOnboarded());
  EXPECT_FALSE(prefs.setOnboarded().get());
  EXPECT_TRUE(prefs.isOnboarded()) << "kept in memory for the run";
  EXPECT_EQ(*base::ReadFile(root_ / "plain"), "keep me");
}

}  // namespace
}  // namespace kelbo::app
