/*
 * Runs the wiper against real folders beneath the fixture's root. SetUp lays out the data folder,
 * the session folder and a folder outside both. A test then plants files, links or permissions,
 * calls forCurrentUser().wipe(), and checks both the returned failures and what is left on disk.
 * The links planted here lead to the outside folder, so a wipe that followed one would show up as
 * a lost or changed file there.
 */
#include "kelbo/data/local_data/app_data_wiper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "kelbo/core/logger/log_test_fixture.h"

namespace kelbo::app {
namespace {

namespace fs = std::filesystem;

// The first two paths must match what forCurrentUser() derives from the environment, which the
// first test checks. If they drifted apart, the other tests would plant files where the wiper
// never looks.
class AppDataWiperTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    appDir = root() / "data/com.kelbo.app";
    sessionDir = root() / "data/kelbo";
    outside = root() / "home/Documents";
    fs::create_directories(appDir);
    fs::create_directories(sessionDir);
    fs::create_directories(outside / "photos");
    write(outside / "letter.txt", "keep me");
    write(outside / "photos/cat.png", "keep me too");
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line runs. The parent folder must already exist, because ofstream creates none and a
  // failed open goes unreported here.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Sorted because directory_iterator gives entries in no specified order. Links are listed by
  // their own names, so a link left behind would be seen.
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  void expectOutsideIntact() {
    EXPECT_EQ(read(outside / "letter.txt"), "keep me");
    EXPECT_EQ(read(outside / "photos/cat.png"), "keep me too");
  }

  fs::path appDir, sessionDir, outside;
};

TEST_F(AppDataWiperTest, TheUsersFoldersComeFromHomeAndXdgDataHome) {
  const AppDataWiper wiper = AppDataWiper::forCurrentUser();
  EXPECT_EQ(wiper.dataDir(), appDir);
  EXPECT_EQ(wiper.sessionFile(), sessionDir / "session");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  const AppDataWiper none = AppDataWiper::forCurrentUser();
  EXPECT_EQ(none.dataDir(), std::nullopt);
  EXPECT_EQ(none.sessionFile(), std::nullopt);
  // With both paths absent, wipe() skips both of its halves and has nothing to report.
  EXPECT_TRUE(none.wipe().empty());
}

TEST_F(AppDataWiperTest, RemovesEverythingButTheLogsAndTheSessionWithItsFolder) {
  write(appDir / "kelbo_diag.log", "log");
  write(appDir / "kelbo_diag_native.log", "native");
  write(appDir / "preferences.json", "{}");
  write(appDir / "preferences.json.corrupt-1700000000", "x");
  write(appDir / "preferences.json.tmp1234", "x");
  fs::create_directories(appDir / "cache/deeper");
  write(appDir / "cache/deeper/blob", "x");
  write(sessionDir / "session", "masked");
  write(sessionDir / "session.tmp999", "masked");

  // In the data folder only exact names are kept, so the .corrupt and .tmp files go without any
  // pattern. In the session folder only "session" and names starting with "session.tmp" match.
  EXPECT_TRUE(AppDataWiper::forCurrentUser().wipe().empty());
  EXPECT_EQ(names(appDir), (std::vector<std::string>{"kelbo_diag.log", "kelbo_diag_native.log"}));
  EXPECT_EQ(read(appDir / "kelbo_diag.log"), "log");
  EXPECT_FALSE(fs::exists(sessionDir));
  // Nothing to remove is no failure.
  EXPECT_TRUE(AppDataWiper::forCurrentUser().wipe().empty());
}

TEST_F(AppDataWiperTest, LeavesWhatElseLivesInTheSessionFolder) {
  write(sessionDir / "session", "masked");
  write(sessionDir / "notes.txt", "not ours");
  EXPECT_TRUE(AppDataWiper::forCurrentUser().wipe().empty());
  // The final rmdir fails because notes.txt remains, and wipe() does not count that as a failure.
  EXPECT_EQ(names(sessionDir), std::vector<std::string>{"notes.txt"});
}

// Covers a link to a file, a link to a folder, a link one level down, and a link in place of the
// session file itself.
TEST_F(AppDataWiperTest, LinksAreRemovedAsLinksAndNeverFollowed) {
  fs::create_symlink(outside / "letter.txt", appDir / "to-a-file");
  fs::create_directory_symlink(outside, appDir / "to-a-folder");
  fs::create_directories(appDir / "nested");
  fs::create_directory_symlink(outside / "photos", appDir / "nested/photos");
  fs::create_symlink(outside / "letter.txt", sessionDir / "session");

  EXPECT_TRUE(AppDataWiper::forCurrentUser().wipe().empty());
  expectOutsideIntact();
  EXPECT_TRUE(names(appDir).empty());
  EXPECT_FALSE(fs::exists(sessionDir));
}

TEST_F(AppDataWiperTest, AFolderThatIsALinkIsReportedAndLeftAlone) {
  fs::remove_all(appDir);
  fs::create_directory_symlink(outside, appDir);
  fs::remove_all(sessionDir);
  fs::create_directory_symlink(outside / "photos", sessionDir);
  // Bears the very name the wiper deletes, so following the folder link would remove it.
  write(outside / "photos/session", "planted");

  const auto failures = AppDataWiper::forCurrentUser().wipe();
  // The data folder is handled before the session folder, which fixes the order of the two
  // failures.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].path, appDir.string());
  EXPECT_EQ(failures[0].error, "not a folder of its own (a link or a file); left as it is");
  EXPECT_EQ(failures[1].path, sessionDir.string());
  expectOutsideIntact();
  EXPECT_EQ(read(outside / "photos/session"), "planted");
  EXPECT_TRUE(fs::is_symlink(appDir));
}

TEST_F(AppDataWiperTest, WhatCannotBeRemovedIsReportedAndTheRestStillGoes) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not held back by folder permissions";
  fs::create_directories(appDir / "locked");
  write(appDir / "locked/inside", "x");
  write(appDir / "preferences.json", "{}");
  // Without write permission the folder can still be listed, but nothing in it can be unlinked.
  // The child fails first, then its parent because it is not empty: two failures, in that order.
  fs::permissions(appDir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const auto failures = AppDataWiper::forCurrentUser().wipe();
  // Restored before the ASSERT below, which would return early and leave the folder locked.
  fs::permissions(appDir / "locked", fs::perms::owner_all);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].path, (appDir / "locked/inside").string());
  EXPECT_EQ(failures[1].path, (appDir / "locked").string());
  EXPECT_FALSE(fs::exists(appDir / "preferences.json"));
}

}  // namespace
}  // namespace kelbo::app
