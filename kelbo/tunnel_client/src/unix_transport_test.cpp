/*
 * Checks UnixSocketTransport against a FakeDaemon that is told for each command how to answer.
 * Single calls come first: replies, unreachable sockets, time-outs and malformed lines.
 * Subscriptions follow, with their callbacks recorded in a Collected and compared afterwards. As
 * the transport works on the main loop, tests use loopUntil() to wait for a condition before they
 * look at the results that depend on it.
 */
#include "kelbo/tunnel_client/src/unix_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"
#include "kelbo/tunnel_client/testing/fake_daemon.h"
#include "kelbo/tunnel_client/testing/loop_helpers.h"
#include "kelbo/tunnel_client/vpn2.h"

namespace kelbo::tunnel_client {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::failsWith;
using testing::FakeDaemon;
using testing::loopUntil;

class TransportTest : public ::testing::Test {
 protected:
  // Must stay ahead of transport: members are initialised in the order of declaration, and
  // transport takes its path from daemon.
  FakeDaemon daemon;
  UnixSocketTransport transport{daemon.path()};
};

TEST_F(TransportTest, OneLineOutOneLineBackOnAFreshConnection) {
  daemon.on("state", FakeDaemon::Action::raw(R"({"ok":true,"result":{"phase":"idle"}})"));
  // Both calls are started before either is awaited, so neither may depend on the other having
  // ended.
  auto a = transport.call(R"({"cmd":"state"})", 30s);
  auto b = transport.call(R"({"cmd":"state"})", 30s);
  EXPECT_EQ(toolkit::testing::await(a), R"({"ok":true,"result":{"phase":"idle"}})");
  EXPECT_EQ(toolkit::testing::await(b), R"({"ok":true,"result":{"phase":"idle"}})");
  EXPECT_EQ(daemon.rawCalls(),
            (std::vector<std::string>{R"({"cmd":"state"})", R"({"cmd":"state"})"}));
}

TEST_F(TransportTest, LastLineWithoutNewlineStillCounts) {
  // Without a newline next() finds nothing, so the reply comes from finish() once the stream ends.
  daemon.on("state", FakeDaemon::Action::raw(R"({"ok":true})", /*newline=*/false));
  EXPECT_EQ(toolkit::testing::await(transport.call(R"({"cmd":"state"})", 30s)), R"({"ok":true})");
}

TEST_F(TransportTest, UnreachableDaemonGivesTheOperatingSystemsMessage) {
  UnixSocketTransport missing(daemon.path() + ".missing");
  EXPECT_EQ(errorOf(missing.call("{}", 30s)), "ServiceUnreachable(No such file or directory)");

  // A socket file that nobody listens on any more.
  const std::string stale = daemon.path() + ".stale";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  // bind() creates the socket file and close() leaves it there, hence the refusal instead of a
  // missing file, and the unlink() at the end.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(errorOf(UnixSocketTransport(stale).call("{}", 30s)),
            "ServiceUnreachable(Connection refused)");
  ::unlink(stale.c_str());
}

TEST_F(TransportTest, SilentDaemonTimesOutOnTheAppClock) {
  toolkit::ScopedFakeClock clock;
  daemon.on("state", FakeDaemon::Action::silent());
  auto f = transport.call(R"({"cmd":"state"})", 30s);
  // The 30 s start only after the connection stands. Once the daemon has seen the command the
  // timer exists, so 29 s leave the call open and one more ends it.
  ASSERT_TRUE(loopUntil([&] { return daemon.callCount("state") == 1; }));
  clock.advance(29s);
  EXPECT_FALSE(f.isDone());
  clock.advance(1s);
  EXPECT_EQ(errorOf(f), "ServiceUnreachable(no answer in time)");
}

TEST_F(TransportTest, CloseWithoutReply) {
  daemon.on("state", FakeDaemon::Action::close());
  EXPECT_EQ(errorOf(transport.call(R"({"cmd":"state"})", 30s)),
            "ServiceUnreachable(the service closed the socket)");
}

TEST_F(TransportTest, HostileLinesAreClearErrors) {
  daemon.on("endless", FakeDaemon::Action::endless());
  // The bound is 16 * 1024 * 1024 = 16777216 bytes; the call fails on passing it, without waiting
  // for a newline.
  EXPECT_EQ(errorOf(transport.call(R"({"cmd":"endless"})", 30s)),
            "Vpn2FormatError(the reply is longer than 16777216 bytes)");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a quote follows it here, so validation
  // fails.
  daemon.on("latin1", FakeDaemon::Action::raw("{\"ok\":true,\"result\":\"caf\xe9\"}"));
  EXPECT_EQ(errorOf(transport.call(R"({"cmd":"latin1"})", 30s)),
            "Vpn2FormatError(the reply is not valid UTF-8)");
}

TEST_F(TransportTest, SentCompletesOnceWrittenEvenWhileTheReplyIsHeld) {
  daemon.on("connect", FakeDaemon::Action::silent());
  auto call = transport.start(R"({"cmd":"connect"})", 300s);
  ASSERT_TRUE(loopUntil([&] { return call.sent.isDone(); }));
  EXPECT_FALSE(call.reply.isDone());
  daemon.stop();  // the held connection goes with the daemon
  EXPECT_TRUE(failsWith<ServiceUnreachable>(call.reply));

  // The daemon is stopped, so nothing gets written; sent completes all the same, through the
  // Release guard in runCall().
  auto unreachable = transport.start("{}", 30s);
  ASSERT_TRUE(loopUntil([&] { return unreachable.sent.isDone(); }));
  EXPECT_TRUE(failsWith<ServiceUnreachable>(unreachable.reply));
}

// The callbacks hold a reference to this, so it must outlive the subscription; the tests declare
// it before sub, which is therefore destroyed first.
struct Collected {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  int done = 0;
};

toolkit::StreamSubscription collect(const UnixSocketTransport& t, Collected& c) {
  return t.subscribe([&c](const std::string& l) { c.lines.push_back(l); },
                     [&c](std::exception_ptr e) { c.errors.push_back(toolkit::describeError(e)); },
                     [&c] { ++c.done; });
}

TEST_F(TransportTest, SubscriptionCarriesEveryPushedLineUntilTheDaemonCloses) {
  daemon.setState({{"phase", "idle"}});
  Collected c;
  auto sub = collect(transport, c);
  ASSERT_TRUE(loopUntil([&] { return c.lines.size() == 1; }));
  EXPECT_EQ(daemon.rawCalls().back(), R"({"cmd":"subscribe"})");
  daemon.pushRaw("not json");
  daemon.pushRaw("caf\xe9");                           // not UTF-8: skipped
  daemon.pushRaw(std::string(17 * 1024 * 1024, 'x'));  // too long: skipped
  daemon.pushRaw(R"({"event":"state","data":{}})");
  // One line arrives on subscribing and two of the four pushed ones are usable: 1 + 2 = 3. The
  // last one also shows that reading recovers after the 17 MiB line.
  ASSERT_TRUE(loopUntil([&] { return c.lines.size() == 3; }));
  EXPECT_EQ(c.lines[1], "not json");
  EXPECT_EQ(c.lines[2], R"({"event":"state","data":{}})");
  daemon.dropSubscribers();
  ASSERT_TRUE(loopUntil([&] { return c.done == 1; }));
  EXPECT_EQ(c.lines.size(), 3u);
}

TEST_F(TransportTest, CancelledSubscriptionClosesAndGoesQuiet) {
  Collected c;
  auto sub = collect(transport, c);
  ASSERT_TRUE(loopUntil([&] { return daemon.subscriberCount() == 1 && c.lines.size() == 1; }));
  sub.cancel();
  ASSERT_TRUE(loopUntil([&] { return daemon.subscriberCount() == 0; }));
  // Lets work still queued on the loop run, so that a late callback would show up in c.
  toolkit::drainLoop();
  EXPECT_EQ(c.done, 0);
  EXPECT_TRUE(c.errors.empty());
}

TEST_F(TransportTest, SubscriptionToAnAbsentDaemonFailsThenEnds) {
  daemon.stop();
  Collected c;
  auto sub = collect(transport, c);
  ASSERT_TRUE(loopUntil([&] { return c.done == 1; }));
  // onError is delivered before onDone, so the errors are complete once done is 1.
  EXPECT_EQ(c.errors, (std::vector<std::string>{"ServiceUnreachable(No such file or directory)"}));
}

}  // namespace
}  // namespace kelbo::tunnel_client
