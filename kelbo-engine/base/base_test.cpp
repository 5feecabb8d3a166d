/*
 * Pins down the behaviour that callers of the base helpers rely on: encodings, contexts, the fake
 * clock, files, commands, text forms, the line budget and JSON. Each test builds what it needs and
 * shares nothing with the others. Where blocking is tested, a second thread sleeps or cancels and
 * is joined before its result is read. The file test works in a randomly named temporary
 * directory, which it removes at its end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kelbo-engine/base/clock.h"
#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/base/rate_limit.h"
#include "kelbo-engine/base/text.h"

namespace kelbo::base {
namespace {

using namespace std::chrono_literals;

TEST(Encoding, RoundTripsAndRejectsMalformed) {
  const std::string text = "any carnal pleas";
  // Lengths 0 to 16 cover the empty input and each remainder modulo 3, and so each form of base64
  // padding.
  for (size_t n = 0; n <= text.size(); ++n) {
    auto part = AsBytes(std::string_view(text).substr(0, n));
    EXPECT_EQ(Base64Decode(Base64Encode(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(HexDecode(HexEncode(part)), Bytes(part.begin(), part.end()));
  }
  EXPECT_EQ(Base64Encode(AsBytes("foob")), "Zm9vYg==");
  EXPECT_EQ(HexEncode(AsBytes("\xab\x01")), "ab01");
  // "Zm9vYh==" differs from the good "Zm9vYg==" only in bits that the padding discards: g is 32
  // and h is 33, and the low four bits must be zero. Refusing it leaves one accepted text for each
  // value.
  for (const char* bad : {"Zm9vYg=", "Zm9vY", "Zm9v!g==", "Zm9vYh==", "===="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // An odd length, letters that are not hex digits, and a "0x" prefix are all refused.
  for (const char* bad : {"abc", "zz", "0x"}) EXPECT_FALSE(HexDecode(bad)) << bad;
}

TEST(Context, CancelReachesChildrenAndDeadlinePasses) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  EXPECT_FALSE(grandchild.Done());
  root.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");

  // This starts from a new Background(), which the cancel of root above must not have touched: the
  // error below is the deadline's, not the cancel's.
  Context timed = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(timed.Sleep(1ms));
  // Sleep returns false when the context ends first; here the 20 ms deadline cuts the 5 s short.
  EXPECT_FALSE(timed.Sleep(5s));
  EXPECT_EQ(timed.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(timed.Err().As<ContextDone>()->deadline);
  // Zero makes a poll return at once when the context has already ended.
  EXPECT_EQ(timed.PollTimeoutMs(), 0);

  Context late = Context::Background().WithCancel();
  Context after = late.WithCancel();
  std::thread t([&] { late.Cancel(); });
  // The cancel may come before or during this wait; Wait must return in both cases.
  after.Wait();
  t.join();
  EXPECT_TRUE(after.Done());
}

TEST(FakeClock, SleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  Context ctx = Context::Background().WithCancel();
  bool woke = false;
  std::thread t([&] { woke = clock.Sleep(ctx, 10s); });
  while (clock.Sleepers() == 0) std::this_thread::sleep_for(1ms);
  // The loop above has to see the sleeper first. Sleep counts its 10 s from the fake time at its
  // start, so an Advance made earlier would not count towards it and the join would hang.
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke);

  std::thread t2([&] { woke = clock.Sleep(ctx, 10s); });
  while (clock.Sleepers() == 0) std::this_thread::sleep_for(1ms);
  // Time does not move here, so only the cancel can end the sleep, and it must report false.
  ctx.Cancel();
  t2.join();
  EXPECT_FALSE(woke);
}

TEST(Files, AtomicWriteLeavesOldOrNewAndMode0600) {
  auto dir = std::filesystem::temp_directory_path() / ("kelbo-base-" + RandomHex(6));
  ASSERT_TRUE(EnsureDir(dir, 0700));
  auto path = dir / "state.json";
  // A temp file left by a crashed writer must not stand in the way or be taken for the file.
  std::filesystem::path stale = path.string() + ".tmp" + std::to_string(::getpid());
  ASSERT_TRUE(WriteFileAtomic(stale, "{\"half"));
  ASSERT_TRUE(WriteFileAtomic(path, "{\"a\":1}"));
  EXPECT_EQ(*ReadFile(path), "{\"a\":1}");
  // Writing the real file must also have cleared away the half-written one.
  EXPECT_FALSE(std::filesystem::exists(stale));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // No mode was passed for this file, so this checks the default; the mask drops the file type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  // A missing file has its own error type, so a caller can tell it from a failed read.
  EXPECT_TRUE(missing.error().Is<FileMissing>());
  std::filesystem::remove_all(dir);
}

TEST(Exec, RunsWithoutShellAndReportsFailures) {
  Context ctx = Context::Background();
  // A shell would end the command at the semicolon and run id; here both reach echo as plain
  // arguments. The output's final newline is dropped.
  EXPECT_EQ(*RunCommand(ctx, {"echo", "a;", "$(id)"}), "a; $(id)");
  EXPECT_EQ(*RunCommand(ctx, {"cat"}, "from stdin\n"), "from stdin");
  auto bad = RunCommand(ctx, {"sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_FALSE(bad);
  // The message joins the arguments with spaces, then adds the exit status and what the command
  // wrote to stderr.
  EXPECT_EQ(bad.error().message(), "sh -c echo oops >&2; exit 3: exit status 3: oops");
  EXPECT_EQ(bad.error().As<CommandFailed>()->exit_status, 3);
  auto none = RunCommand(ctx, {"no-such-program-kelbo"});
  ASSERT_FALSE(none);
  auto slow = RunCommand(ctx.WithTimeout(50ms), {"sleep", "5"});
  ASSERT_FALSE(slow);
  // At the deadline the child is killed by a signal, so the call does not last the full 5 s.
  EXPECT_NE(slow.error().message().find("signal: killed"), std::string::npos);
  // The child sees the fixed command path.
  EXPECT_EQ(*RunCommand(ctx, {"sh", "-c", "echo $PATH"}), kCommandPath);
}

TEST(Text, DurationFormAndControlStripping) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0s, "0s"},        {12s, "12s"},     {1500ms, "1.5s"}, {10min, "10m0s"},
               {3723s, "1h2m3s"}, {250ms, "250ms"}, {-2s, "-2s"},     {61s + 100ms, "1m1.1s"}};
  // 3723 s is 3600 + 120 + 3, hence "1h2m3s". Ten minutes keep their zero seconds, and a span
  // below one second is given in milliseconds.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  // Each control byte, DEL included, becomes one space.
  EXPECT_EQ(StripControl("a\nb\x7f"), "a b ");
  EXPECT_TRUE(HasControl("x\r"));
  EXPECT_FALSE(HasControl("plain"));
}

// The thread-safe texts read as the libc ones they stand in for, unknown numbers included
// (the libc calls are safe here: this test runs on one thread).
TEST(Text, ErrnoAndSignalTextsMatchLibc) {
  for (int err : {0, EPERM, ENOENT, EINTR, EADDRINUSE, ECONNREFUSED, 4095, -1}) {
    EXPECT_EQ(ErrnoText(err), std::strerror(err)) << err;  // NOLINT(concurrency-mt-unsafe)
  }
  for (int sig : {SIGHUP, SIGKILL, SIGSEGV, SIGTERM, SIGRTMIN, SIGRTMIN + 3, SIGRTMAX, 0, 200}) {
    EXPECT_EQ(SignalText(sig), ::strsignal(sig)) << sig;  // NOLINT(concurrency-mt-unsafe)
  }
}

// Outside texts are cut to a byte budget without splitting a UTF-8 character.
TEST(Text, CutKeepsWholeCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {{"abc", 3, "abc"},
               {"abcd", 3, "abc"},
               {"ab\xe2\x82\xac", 4, "ab"},              // the euro sign's 3 bytes do not fit
               {"ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},  // they do
               {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
               {"\x80\x80\x80\x80\x80x", 4, "\x80\x80\x80\x80"},  // not UTF-8: cut at the budget
               {"", 0, ""}};
  // Two é take 4 bytes; a budget of 3 would end inside the second, so the cut moves back to 2.
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.max), c.want) << c.in << " " << c.max;
}

// A burst passes, then one line per interval; what was held back is counted for the next line.
TEST(LineBudget, BurstThenOnePerInterval) {
  LineBudget budget(3, 1s);
  const auto t0 = std::chrono::steady_clock::now();
  // Starts at a value other than zero, so that the check below proves Allow wrote to it.
  uint64_t held = 99;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Allow(&held, t0));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(budget.Allow(nullptr, t0 + 500ms));
  // One interval has passed since the burst, which frees one line; it reports the five refused at
  // 500 ms.
  EXPECT_TRUE(budget.Allow(&held, t0 + 1s));
  EXPECT_EQ(held, 5u);
  EXPECT_FALSE(budget.Allow(nullptr, t0 + 1500ms));
  // A long quiet spell refills the burst, no more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Allow(nullptr, t0 + 100s));
  // 100 s would be worth 100 lines at one a second, but the fourth is already refused.
  EXPECT_FALSE(budget.Allow(nullptr, t0 + 100s));
}

TEST(Json, MalformedIsAnErrorNotAThrow) {
  EXPECT_FALSE(ParseJson("{\"a\":"));
  auto j = ParseJson("{\"a\":\"x\",\"n\":5}");
  ASSERT_TRUE(j);
  EXPECT_EQ(GetString(*j, "a"), "x");
  EXPECT_EQ(GetInt(*j, "n"), 5);
  // A member of the wrong type gives no value; the number is not turned into text.
  EXPECT_FALSE(GetString(*j, "n"));
  EXPECT_FALSE(GetInt(Json::array(), "n"));
  std::string u = RandomUUIDv4();
  EXPECT_EQ(u.size(), 36u);
  // In the 8-4-4-4-12 form, index 14 is the first digit of the third group, which holds the
  // version.
  EXPECT_EQ(u[14], '4');
}

}  // namespace
}  // namespace kelbo::base
