/*
 * Runs the share service on a home directory under the fixture's root with two doubles: the
 * recording URL opener for mail, and a program runner that notes each argument list. shareFiles()
 * answers false even when all went well, so its result cannot tell the cases apart. The tests
 * therefore compare the copied files, the recorded runs and the log's lines. The log is mostly
 * compared whole, so an extra line fails a test as well.
 */
#include "kelbo/core/links/share_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelbo/core/links/links_test_fixture.h"

namespace kelbo::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingOpener;
using toolkit::testing::await;
using Lines = std::vector<std::string>;

TEST(MailtoWithBody, EncodesLikeAUriComponent) {
  // The address inside the text is escaped down to its separators; a bare "&" would end the body
  // and begin another field of the mail link.
  EXPECT_EQ(mailtoWithBody("Try Kelbo: https://kelbo.test/?a=1&b=2"),
            "mailto:?body=Try%20Kelbo%3A%20https%3A%2F%2Fkelbo.test%2F%3Fa%3D1%26b%3D2");
  // The unreserved characters pass through unchanged.
  EXPECT_EQ(mailtoWithBody("AZaz09-_.!~*'()"), "mailto:?body=AZaz09-_.!~*'()");
  // One character of two bytes, a line break, and signs with a meaning of their own in an address,
  // the percent sign among them.
  EXPECT_EQ(mailtoWithBody("é\n#%+"), "mailto:?body=%C3%A9%0A%23%25%2B");
  // The explicit length keeps the zero byte, at which a plain literal would end. It must come out
  // as "%00" and not pass as unreserved.
  EXPECT_EQ(mailtoWithBody(std::string("a\0b", 3)), "mailto:?body=a%00b");
}

class ShareServiceTest : public testing::LinksFixture {
 protected:
  // The base goes first, since the folders made here lie under its root().
  void SetUp() override {
    LinksFixture::SetUp();
    home = root() / "home";
    fs::create_directories(home);
    sources = root() / "src";
    fs::create_directories(sources);
    service = std::make_shared<ShareService>([this](std::vector<std::string> argv) {
      runs.push_back(argv);
      // Thrown before a future exists, as by a runner that cannot start the program; the service
      // must catch this as well as a failed future.
      if (!runnerError.empty()) throw toolkit::ProcessError(runnerError);
      // A real child process stands in for the folder opener.
      return toolkit::runProcess({openerExit == 0 ? "true" : "false"});
    });
  }

  // Writes a file to be shared and returns its path. `name` may contain folders, which are made on
  // the way.
  std::string source(const std::string& name, const std::string& text) {
    const fs::path p = sources / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path home;
  fs::path sources;
  std::shared_ptr<ShareService> service;
  std::vector<std::vector<std::string>> runs;
  std::string runnerError;
  // Only zero or not zero matters: it selects `true` or `false` as the child, and the child's own
  // exit status is what gets logged.
  int openerExit = 0;
};

TEST_F(ShareServiceTest, ShareOpensANewMailWithTheTextAsBodyAndLogsAFailure) {
  await(service->share("Get Kelbo", ShareOrigin{1, 2, 3, 4}));
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].url, "mailto:?body=Get%20Kelbo");
  EXPECT_EQ(opener->calls[0].mode, UrlLaunchMode::platformDefault);
  // A declined launch is no failure, so the log must still be empty after this call.
  opener->answer = RecordingOpener::Answer::decline;
  await(service->share("x"));
  EXPECT_EQ(lines(), Lines{});
  // The failing opener answers with a failed future; awaiting share() must not raise it, only log
  // it.
  opener->answer = RecordingOpener::Answer::fail;
  await(service->share("x"));
  EXPECT_EQ(lines(), Lines{"share failed: url_launcher: no handler for the address"});
}

TEST_F(ShareServiceTest, WithoutHomeNothingIsPlaced) {
  // An unset and an empty HOME take the same way out, hence the same line twice in the log.
  for (bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    EXPECT_FALSE(await(service->shareFiles({source("a.log", "a")})));
  }
  EXPECT_EQ(lines(), (Lines{"shareFiles: HOME unset — cannot place the logs",
                            "shareFiles: HOME unset — cannot place the logs"}));
  EXPECT_TRUE(runs.empty());
  EXPECT_FALSE(fs::exists(root() / "Kelbo-logs"));
}

TEST_F(ShareServiceTest, CopiesIntoTheDesktopFolderAndOpensIt) {
  fs::create_directories(home / "Desktop");
  // The two sources lie in different folders, yet their copies end up side by side, since only the
  // last piece of a path is kept.
  const auto diag = source("data/kelbo_diag.log", "diag");
  const auto daemon = source("tmp/vpn2-service.log", "daemon");
  EXPECT_FALSE(await(service->shareFiles({diag, daemon})));
  const fs::path folder = home / "Desktop/Kelbo-logs";
  EXPECT_EQ(read(folder / "kelbo_diag.log"), "diag");
  EXPECT_EQ(read(folder / "vpn2-service.log"), "daemon");
  ASSERT_EQ(runs.size(), 1u);
  // The folder is one argument of its own, so a space in it would need no quoting.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"xdg-open", folder.string()}));
  EXPECT_EQ(lines(), (Lines{"shareFiles: copied 2 log(s) to " + folder.string(),
                            "shareFiles: xdg-open exit=0 for " + folder.string()}));
  // Nothing but the two copies was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(ShareServiceTest, WithoutADesktopFolderTheHomeDirectoryHoldsIt) {
  // The second pass puts a plain file named Desktop in the way, which must count as having no
  // desktop folder. It also copies over the a.log left by the first pass.
  for (bool desktopIsAFile : {false, true}) {
    if (desktopIsAFile) std::ofstream(home / "Desktop") << "not a folder";
    // Any value but zero picks `false`, which exits with 1; the log therefore says exit=1 and not
    // 4.
    openerExit = 4;
    EXPECT_FALSE(await(service->shareFiles({source("a.log", "a")})));
    EXPECT_EQ(read(home / "Kelbo-logs/a.log"), "a");
  }
  const std::string folder = (home / "Kelbo-logs").string();
  EXPECT_EQ(lines(), (Lines{"shareFiles: copied 1 log(s) to " + folder,
                            "shareFiles: xdg-open exit=1 for " + folder,
                            "shareFiles: copied 1 log(s) to " + folder,
                            "shareFiles: xdg-open exit=1 for " + folder}));
}

TEST_F(ShareServiceTest, SecondShareReplacesSameNamesAndKeepsOtherFiles) {
  const fs::path folder = home / "Kelbo-logs";
  fs::create_directories(folder);
  std::ofstream(folder / "mine.txt") << "user's own";
  std::ofstream(folder / "a.log") << "old";
  // Two paths with the same last piece, one written with backslashes: the later one wins and
  // both count.
  const auto first = source("one/a.log", "first");
  // The backslash is part of the file's name here, so this makes a single file directly under the
  // sources. The service still cuts at it and sees "a.log".
  const auto second = source("two\\a.log", "second");
  EXPECT_FALSE(await(service->shareFiles({first, second})));
  EXPECT_EQ(read(folder / "a.log"), "second");
  // Files in the folder that share no name with a copied one are left alone.
  EXPECT_EQ(read(folder / "mine.txt"), "user's own");
  EXPECT_EQ(lines().at(0), "shareFiles: copied 2 log(s) to " + folder.string());
}

// The folder is created before the list is looked at, so it exists even though nothing was copied.
TEST_F(ShareServiceTest, AnEmptyListCreatesTheFolderAndOpensNothing) {
  EXPECT_FALSE(await(service->shareFiles({})));
  EXPECT_TRUE(fs::is_directory(home / "Kelbo-logs"));
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(lines(), Lines{"shareFiles: nothing to copy"});
}

TEST_F(ShareServiceTest, AMissingFileStopsTheCopiesBeforeTheOpener) {
  const auto a = source("a.log", "a");
  // Built by hand, because source() would create the file.
  const auto missing = (sources / "gone.log").string();
  const auto c = source("c.log", "c");
  // The missing file stands in the middle: the one before it must be kept, and the one after it
  // never reached.
  EXPECT_FALSE(await(service->shareFiles({a, missing, c})));
  EXPECT_TRUE(fs::exists(home / "Kelbo-logs/a.log"));
  EXPECT_FALSE(fs::exists(home / "Kelbo-logs/c.log"));
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(lines(), Lines{"shareFiles: copying the logs failed: cannot read " + missing +
                           ": No such file or directory"});
}

// Both lines appear because the count of copies is logged before the opener is started.
TEST_F(ShareServiceTest, WithoutTheOpenerTheCopiesStayAndTheFailureIsLogged) {
  runnerError = "xdg-open: not found";
  EXPECT_FALSE(await(service->shareFiles({source("a.log", "a")})));
  EXPECT_EQ(read(home / "Kelbo-logs/a.log"), "a");
  const std::string folder = (home / "Kelbo-logs").string();
  EXPECT_EQ(lines(), (Lines{"shareFiles: copied 1 log(s) to " + folder,
                            "shareFiles: copying the logs failed: xdg-open: not found"}));
}

TEST_F(ShareServiceTest, NamesThatWouldLeaveTheFolderAreRefused) {
  const fs::path folder = home / "Kelbo-logs";
  // The last pieces are "..", ".." after a backslash, "." and nothing. The name is refused before
  // a source is opened, so the second path need not exist.
  for (const std::string& path : {(sources / "..").string(), std::string("C:\\logs\\.."),
                                  (sources / ".").string(), sources.string() + "/"}) {
    EXPECT_FALSE(await(service->shareFiles({path})));
  }
  EXPECT_TRUE(runs.empty());
  // Only the empty folder was made; nothing landed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
  // The single entry in the home directory is the log folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
  for (const auto& line : lines()) {
    EXPECT_EQ(line.rfind("shareFiles: copying the logs failed: no usable file name in ", 0), 0u)
        << line;
  }
}

TEST_F(ShareServiceTest, ALinkPlantedInTheFolderIsReplacedNotWrittenThrough) {
  const fs::path folder = home / "Kelbo-logs";
  fs::create_directories(folder);
  const fs::path victim = root() / "victim.txt";
  std::ofstream(victim) << "keep me";
  // The link bears the name that the copy will take; writing through it would change the file
  // outside the folder.
  fs::create_symlink(victim, folder / "a.log");
  EXPECT_FALSE(await(service->shareFiles({source("a.log", "log text")})));
  EXPECT_EQ(read(victim), "keep me");
  // The rename put a regular file in the link's place, and the link's target kept its text.
  EXPECT_FALSE(fs::is_symlink(folder / "a.log"));
  EXPECT_EQ(read(folder / "a.log"), "log text");
}

TEST_F(ShareServiceTest, ADirectoryInPlaceOfTheFolderOrASourceIsAnError) {
  std::ofstream(home / "Kelbo-logs") << "a file where the folder goes";
  EXPECT_FALSE(await(service->shareFiles({source("a.log", "a")})));
  // With the plain file gone the folder can be made, so the next call gets as far as its source.
  fs::remove(home / "Kelbo-logs");
  EXPECT_FALSE(await(service->shareFiles({sources.string() + "/sub"})));
  EXPECT_TRUE(runs.empty());
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  // Only the start of each line is compared, which leaves the path and the system's reason open.
  EXPECT_EQ(l[0].rfind("shareFiles: copying the logs failed: cannot create ", 0), 0u) << l[0];
  EXPECT_EQ(l[1].rfind("shareFiles: copying the logs failed: cannot read ", 0), 0u) << l[1];
}

}  // namespace
}  // namespace kelbo::app
