// A home state holder over a scripted repository and scripted network answers, with the
// diagnostic log in a private directory and the application's clock under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/presentation/home/home_cubit.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app::testing {

// The repository as the holder sees it: states are published by the test; every call is
// recorded; a connect ends at once unless the test holds it.
class ScriptedRepository : public VpnRepository {
 public:
  // Sets last before the event goes out, so a listener that calls lastState() while handling it
  // reads the same state.
  void publish(VpnConnectionState s) {
    last = s;
    states.add(s);
  }

  toolkit::Stream<VpnConnectionState> observeState() override { return states.stream(); }
  VpnConnectionState lastState() const override { return last; }
  const std::vector<VpnServer>& cachedServers() const override { return cached; }
  const std::vector<VpnChain>& chains() const override { return noChains; }
  const std::optional<VpnFailure>& lastFailure() const override { return failure; }

  // Answers with whatever last holds, published or set directly by the test, and sends nothing
  // through the stream.
  toolkit::Future<VpnConnectionState> syncState() override {
    ++syncs;
    return toolkit::Future<VpnConnectionState>::fromValue(last);
  }
  // The call is recorded before its outcome is chosen, so a failed or held connect is in calls
  // too. A set connectError wins over holdConnect. No state is published here: the end of the
  // future and the connected state are separate, and the test supplies the latter with publish().
  toolkit::Future<void> connect(VpnServer server) override {
    calls.push_back("connect " + server.countryCode());
    if (connectError) return toolkit::Future<void>::fromError(connectError);
    if (holdConnect) {
      // Each held call gets a new completer, so a test can hold several connects one after
      // another; a second call made while the first still waits replaces the handle to the first.
      heldConnect = toolkit::Completer<void>();
      return heldConnect.future();
    }
    return toolkit::makeReadyFuture();
  }
  toolkit::Future<void> connectChain(VpnServer entry, VpnServer exit) override {
    calls.push_back("connectChain " + entry.countryCode() + ">" + exit.countryCode());
    return toolkit::makeReadyFuture();
  }
  using VpnRepository::disconnect;
  // The reason is part of the record, so tests can tell disconnects apart, and it is stored even
  // when disconnectError makes the call fail.
  toolkit::Future<void> disconnect(std::string reason) override {
    calls.push_back("disconnect " + reason);
    if (disconnectError) return toolkit::Future<void>::fromError(disconnectError);
    return toolkit::makeReadyFuture();
  }
  toolkit::Future<void> releaseAccess() override { return toolkit::makeReadyFuture(); }
  // An empty list is returned as it is but leaves cached alone, as an error does: after a fetch of
  // three servers, an empty fetch yields none while cachedServers() still gives the three.
  toolkit::Future<std::vector<VpnServer>> fetchServers() override {
    ++fetches;
    if (fetchError) return toolkit::Future<std::vector<VpnServer>>::fromError(fetchError);
    if (!servers.empty()) cached = servers;
    return toolkit::Future<std::vector<VpnServer>>::fromValue(servers);
  }
  bool extensionNeedsApproval() const override { return false; }
  toolkit::Future<std::string> refreshExtensionStatus() override {
    return toolkit::Future<std::string>::fromValue(std::string("idle"));
  }
  toolkit::Future<bool> needsPermissionExplainer() override {
    return toolkit::Future<bool>::fromValue(false);
  }
  toolkit::Future<void> notePermissionExplained() override { return toolkit::makeReadyFuture(); }
  toolkit::Future<void> openExtensionSettings() override { return toolkit::makeReadyFuture(); }

  toolkit::StreamController<VpnConnectionState> states;
  VpnConnectionState last = VpnConnectionState::disconnected;
  std::vector<VpnServer> servers;
  std::vector<VpnServer> cached;
  std::vector<VpnChain> noChains;
  std::optional<VpnFailure> failure;
  std::exception_ptr connectError;
  std::exception_ptr disconnectError;
  std::exception_ptr fetchError;
  bool holdConnect = false;
  toolkit::Completer<void> heldConnect;
  std::vector<std::string> calls;
  int syncs = 0;
  int fetches = 0;
};

// The network as the holder sees it, answered by the test. A held answer waits until the test
// releases it.
struct ScriptedNetwork {
  bool connection = true;
  bool reach = true;
  bool arrives = true;  // waitForConnection
  bool underTunnel = true;
  // Shared by the arm, disarm and query ports, so a test can preset it as well as read what the
  // holder last did.
  bool armed = true;
  // While this is set, hasConnection hands out its future and ignores connection; the probe is
  // counted either way.
  std::optional<toolkit::Completer<bool>> heldConnection;
  toolkit::StreamController<bool> underTunnelChanges;
  int connectionProbes = 0;
  int reachProbes = 0;
  int beforeUserDisconnects = 0;
  std::vector<std::string> shared;
  UpdateStatus update;

  // The closures capture this, so the object must stay in place and outlive the holder that
  // receives them. They read the fields at each call, so an answer changed in mid-test applies
  // from the next probe on.
  HomeCubit::Ports ports() {
    HomeCubit::Ports p;
    p.hasConnection = [this] {
      ++connectionProbes;
      if (heldConnection) return heldConnection->future();
      return toolkit::Future<bool>::fromValue(connection);
    };
    p.reachableThroughTunnel = [this] {
      ++reachProbes;
      return toolkit::Future<bool>::fromValue(reach);
    };
    p.waitForConnection = [this] { return toolkit::Future<bool>::fromValue(arrives); };
    p.hasNetworkUnderTunnel = [this] { return toolkit::Future<bool>::fromValue(underTunnel); };
    p.onNetworkUnderTunnelChanged = [this] { return underTunnelChanges.stream(); };
    p.armAutoConnect = [this] { armed = true; };
    p.disarmAutoConnect = [this] { armed = false; };
    p.autoConnectArmed = [this] { return armed; };
    p.beforeUserDisconnect = [this] {
      ++beforeUserDisconnects;
      return toolkit::makeReadyFuture();
    };
    p.share = [this](std::string text, std::optional<ShareOrigin>) {
      shared.push_back(std::move(text));
      return toolkit::makeReadyFuture();
    };
    p.updateStatus = [this] { return update; };
    return p;
  }
};

class HomeFixture : public core::testing::LogDirFixture {
 protected:
  using VS = VpnConnectionState;

  void SetUp() override {
    LogDirFixture::SetUp();
    toolkit::testing::await(core::CrashLog::init());
    uncaught = std::make_unique<toolkit::testing::UncaughtCollector>();
    prefs = std::make_shared<PreferencesDataSource>(PreferenceStore::InMemory("test"));
    repo = std::make_shared<ScriptedRepository>();
    // de is left out, which gives tests a server that the fetched list does not hold.
    repo->servers = {fr, us, jp};
  }

  // The holder is closed and the loop drained before the check, so errors from work still queued
  // are counted as well. The collector goes only after it has been read.
  void TearDown() override {
    closeCubit();
    toolkit::drainLoop();
    EXPECT_EQ(uncaught->errors, std::vector<std::string>{});
    uncaught.reset();
    LogDirFixture::TearDown();
  }

  // A new holder, started, with every state it emits recorded.
  HomeCubit& open() {
    closeCubit();
    cubit =
        std::make_shared<HomeCubit>(repo, prefs, std::make_shared<AnalyticsService>(), net.ports());
    emitted.clear();
    // Listening starts before onInit(), so the states emitted during start-up are recorded too.
    recorder = cubit->stream().listen([this](const HomeState& s) { emitted.push_back(s); });
    // The future is kept, not awaited, because start-up may still be waiting on an answer the test
    // holds back when open() returns.
    started = cubit->onInit();
    settle();
    return *cubit;
  }

  // Does nothing without a holder, so both open() and TearDown() can call it at any point. The
  // recorder is cancelled only after close() has ended, which leaves it listening while the holder
  // shuts down.
  void closeCubit() {
    if (!cubit) return;
    toolkit::testing::await(cubit->close());
    recorder.cancel();
    cubit.reset();
  }

  void settle() { toolkit::drainLoop(); }
  void advance(toolkit::Duration d) { clock.advance(d); }
  // A state from the repository, as its stream delivers it.
  void push(VS s) {
    repo->publish(s);
    settle();
  }
  // Runs an operation of the holder to its end.
  template <class T>
  void run(toolkit::Future<T> f) {
    settle();
    // A failed ASSERT_TRUE leaves only this function: get() is not reached on an unfinished
    // future, but the calling test goes on.
    ASSERT_TRUE(f.isDone()) << "the operation is still waiting";
    f.get();
  }
  // A holder that is connected to `server`.
  void connectedTo(const VpnServer& server) {
    // The choice is stored before open(), so it is already in the preferences when the holder
    // starts.
    prefs->setSelectedServer(server.id()).ignore();
    // Makes lastState() and syncState() answer disconnected during start-up, whatever the test
    // published earlier; the connection then arrives as an event from push().
    repo->last = VS::disconnected;
    open();
    push(VS::connected);
    ASSERT_EQ(state().status, VS::connected);
  }

  const HomeState& state() const { return cubit->state(); }
  VS status() const { return state().status; }

  // How often a one-shot request rose over the recorded states.
  int rises(const std::function<bool(const HomeState&)>& on) const {
    // Counts steps from false to true, not states: true, true, false, true gives 2. The time
    // before the first recorded state counts as false, so a request already set in that state is
    // one rise.
    int n = 0;
    bool before = false;
    for (const auto& s : emitted) {
      const bool now = on(s);
      if (now && !before) ++n;
      before = now;
    }
    return n;
  }
  int errorAlerts() const {
    return rises([](const HomeState& s) { return s.showError; });
  }
  int noInternetPrompts(NoInternetPrompt kind) const {
    // An empty noInternet equals neither kind, and a direct change from one kind to the other
    // counts as a rise of the new one.
    return rises([kind](const HomeState& s) { return s.noInternet == kind; });
  }
  // Searches the recorded states, so a status that was passed through briefly is found after
  // state() has moved on.
  bool everShown(VS s) const {
    for (const auto& e : emitted) {
      if (e.status == s) return true;
    }
    return false;
  }
  int connects() const {
    int n = 0;
    // rfind from position 0 can match only at the start, which rules out "disconnect ..." records,
    // and the trailing space rules out "connectChain FR>US".
    for (const auto& c : repo->calls) n += c.rfind("connect ", 0) == 0;
    return n;
  }

  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  int logCount(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  const VpnServer fr = VpnServer::fromIso("FR");
  const VpnServer us = VpnServer::fromIso("US");
  const VpnServer jp = VpnServer::fromIso("JP");
  const VpnServer de = VpnServer::fromIso("DE");

  // Members are destroyed in reverse order, so the clock, the repository and the network outlive
  // the holder declared after them.
  toolkit::ScopedFakeClock clock;
  std::unique_ptr<toolkit::testing::UncaughtCollector> uncaught;
  std::shared_ptr<PreferencesDataSource> prefs;
  std::shared_ptr<ScriptedRepository> repo;
  ScriptedNetwork net;
  std::shared_ptr<HomeCubit> cubit;
  toolkit::Future<void> started;
  std::vector<HomeState> emitted;
  toolkit::StreamSubscription recorder;
};

}  // namespace kelbo::app::testing
