// The application's client against the socket protocol's shared sample messages: for every
// sample call the application makes, it sends exactly the sample call and reads the sample
// reply into what the daemon meant; every sample notice reaches listeners as its state. The
// daemon's suite reads the same file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelbo/toolkit/test_support.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"
#include "kelbo/tunnel_client/testing/fake_daemon.h"
#include "kelbo/tunnel_client/testing/loop_helpers.h"

namespace kelbo::tunnel_client {
namespace {

using nlohmann::json;
using testing::errorOf;
using testing::FakeDaemon;
using testing::loopUntil;
using toolkit::testing::await;

const json& Samples() {
  static const json samples = [] {
    std::ifstream in(KELBO_SOCKET_SAMPLES);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return samples;
}

// The state a daemon state object must read as.
void ExpectStateOf(const Vpn2State& s, const json& daemon) {
  EXPECT_EQ(s.phase(), daemon.value("phase", "idle"));
  EXPECT_EQ(s.nodeId(), daemon.value("node_id", ""));
  EXPECT_EQ(s.via(), daemon.value("via", ""));
  EXPECT_EQ(s.path(), daemon.value("path", ""));
  EXPECT_EQ(s.attemptId(), daemon.value("attempt_id", ""));
  EXPECT_EQ(s.updatedAt(), daemon.value("updated_at", int64_t{0}));
  ASSERT_EQ(s.failure().has_value(), daemon.contains("failure"));
  if (s.failure()) {
    const json& f = daemon["failure"];
    EXPECT_EQ(*s.failure(),
              Vpn2Failure(f.value("outcome", ""), f.value("stage", ""), f.value("code", ""),
                          f.value("text", ""), f.value("attempt_id", "")));
  }
}

// The catalog a daemon catalog reply must read as.
void ExpectCatalogOf(const Vpn2Catalog& c, const json& daemon) {
  if (daemon.contains("error")) {
    EXPECT_EQ(c.error(), daemon["error"].get<std::string>());
    return;
  }
  EXPECT_FALSE(c.error());
  EXPECT_EQ(c.version(), daemon["version"].get<int64_t>());
  ASSERT_EQ(c.countries().size(), daemon["countries"].size());
  for (size_t i = 0; i < c.countries().size(); ++i)
    EXPECT_EQ(c.countries()[i].iso(), daemon["countries"][i]["iso"].get<std::string>());
  const size_t chains = daemon["chains"].is_array() ? daemon["chains"].size() : 0;
  ASSERT_EQ(c.chains().size(), chains);
  for (size_t i = 0; i < chains; ++i) {
    EXPECT_EQ(c.chains()[i], Vpn2Chain(daemon["chains"][i]["entry"].get<std::string>(),
                                       daemon["chains"][i]["exit"].get<std::string>()));
  }
}

class SocketProtocol : public ::testing::Test {
 protected:
  void TearDown() override {
    platform.reset();
    toolkit::drainLoop();
  }
  // The last call the daemon received for `cmd`, as JSON.
  json lastCall(const std::string& cmd) {
    for (const auto& raw : daemon.rawCalls() | std::views::reverse) {
      json j = json::parse(raw, nullptr, false);
      if (j.is_object() && j.value("cmd", "") == cmd) return j;
    }
    return nullptr;
  }

  FakeDaemon daemon;
  std::shared_ptr<ServiceVpnPlatform> platform =
      std::make_shared<ServiceVpnPlatform>(UnixSocketTransport(daemon.path()));
};

TEST_F(SocketProtocol, EverySampleCallIsSentAsSampledAndItsReplyRead) {
  ASSERT_GT(Samples()["exchanges"].size(), 0u);
  for (const auto& ex : Samples()["exchanges"]) {
    const std::string name = ex["name"];
    SCOPED_TRACE(name);
    const json& call = ex["call"];
    const json& reply = ex["reply"];
    const std::string cmd = call["cmd"];
    const json args = call.value("args", json::object());
    const json result = reply.value("result", json());
    daemon.on(cmd, FakeDaemon::Action::raw(reply.dump()));
    const int callsBefore = daemon.callCount(cmd);

    if (cmd == "state") {
      ExpectStateOf(await(platform->vpn2State()), result);
    } else if (cmd == "connect") {
      await(platform->vpn2Connect(args["country"], args.value("entry_country", ""),
                                  args["kill_switch"], args.value("only_tls", false)));
    } else if (cmd == "disconnect") {
      await(platform->vpn2Disconnect(args["reason"]));
    } else if (cmd == "catalog") {
      ExpectCatalogOf(await(platform->vpn2Catalog(args["refresh"].get<int>())), result);
    } else if (cmd == "killSwitchStatus") {
      EXPECT_EQ(await(platform->killSwitchArmed()), result["blocking"].get<bool>());
    } else if (cmd == "release") {
      await(platform->vpn2Release());
    } else if (cmd == "flush") {
      EXPECT_EQ(await(platform->vpn2Flush()), result.get<int64_t>());
    } else if (cmd == "note") {
      await(platform->vpn2Note(args["name"],
                               args["params"].get<std::map<std::string, std::string>>()));
    } else if (cmd == "logTail") {
      auto path = await(platform->vpn2LogPath());
      ASSERT_TRUE(path);
      std::ifstream in(*path);
      std::stringstream content;
      content << in.rdbuf();
      EXPECT_EQ(content.str(), result.get<std::string>());
      std::filesystem::remove(*path);
    } else {
      // Calls the application makes through the plain call: the result comes back as sent,
      // a refusal as the daemon's error.
      auto f = platform->rpc(cmd, call.contains("args")
                                      ? std::optional<nlohmann::ordered_json>(call["args"])
                                      : std::nullopt);
      if (reply["ok"] == true) {
        EXPECT_EQ(await(std::move(f)), result);
      } else {
        EXPECT_EQ(errorOf(f), "Bad state: service: " + reply["error"].get<std::string>());
      }
    }
    // Some calls complete once sent: the daemon's record of them may come a moment later.
    ASSERT_TRUE(loopUntil([&] { return daemon.callCount(cmd) > callsBefore; }));
    EXPECT_EQ(lastCall(cmd), call);
  }
}

TEST_F(SocketProtocol, EverySampleNoticeReachesListenersAsItsState) {
  std::vector<Vpn2State> seen;
  auto sub = platform->vpn2States().listen([&](const Vpn2State& s) { seen.push_back(s); });
  ASSERT_TRUE(loopUntil([&] { return seen.size() == 1; }));  // the snapshot
  size_t want = 1;
  for (const auto& n : Samples()["notices"]) {
    SCOPED_TRACE(n["name"].get<std::string>());
    daemon.pushRaw(n["line"].dump());
    ++want;
    ASSERT_TRUE(loopUntil([&] { return seen.size() == want; }));
    ExpectStateOf(seen.back(), n["line"]["data"]);
  }
}

}  // namespace
}  // namespace kelbo::tunnel_client
