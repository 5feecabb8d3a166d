// Doubles for the engine's tests: the service answers from a catalog it signs itself, the
// tunnel and the knocks do what the test tells them.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/contract/testing/sealer.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/core/engine_internals.h"
#include "kelbo-engine/core/session.h"
#include "kelbo-engine/hub/errors.h"
#include "kelbo-engine/kit/kit.h"

namespace kelbo::core::testing {

using namespace std::chrono_literals;
using base::OrderedJson;

// Builds one catalog node as the service would list it. All nodes share one address, so only the
// port tells entry points apart: ports 51820 and 443 on "de-1" give two endpoints, and a "de-2"
// that also lists 51820 shares the first of them. A test that silences a port therefore silences
// it on each node that has it.
inline OrderedJson NodeJson(const std::string& id, const std::string& iso, std::vector<int> ports,
                            const std::string& pubkey, std::vector<std::string> tags = {}) {
  OrderedJson entries = OrderedJson::array();
  for (int p : ports)
    entries.push_back(
        {{"address", "192.0.2.10"}, {"port", p}, {"path", "wg"}, {"transport", "udp"}});
  return {{"id", id},     {"public_key", pubkey},   {"country_iso", iso}, {"city", "City-" + id},
          {"tags", tags}, {"entry_points", entries}};
}

// `mu` guards the plain fields, because the engine may call in from its own threads while the test
// changes the answers. Release takes no lock, which is why its counter is atomic.
class FakeApi : public ServiceApi {
 public:
  base::Result<BootstrapAnswer> Bootstrap(const base::Context&, const std::string& etag) override {
    std::lock_guard lk(mu);
    // Counted before the failure check, so refused calls are included in the number.
    ++bootstraps;
    if (bootstrap_down)
      return base::Fail(hub::TransportError{base::Error("connection refused")}.ToError());
    // A caller with the current etag gets not_modified and an empty envelope. With an empty etag
    // it gets the whole catalog, and so does a caller holding "v1" after the test has published
    // "v2".
    if (!etag.empty() && etag == current_etag) return BootstrapAnswer{true, "", etag};
    return BootstrapAnswer{false, envelope, current_etag};
  }
  base::Result<hub::Access> Access(const base::Context&) override {
    std::lock_guard lk(mu);
    ++accesses;
    // The error stays in force for later calls until the test clears it.
    if (access_error) return base::Fail(*access_error);
    return grant;
  }
  void Release(const base::Context&) override { ++releases; }
  base::Result<int> Telemetry(const base::Context&, const std::string&,
                              const std::vector<std::string>& lines) override {
    std::lock_guard lk(mu);
    // The batch id is ignored and each line is accepted, so a batch sent twice shows up twice in
    // `sent`.
    for (const auto& l : lines) sent.push_back(l);
    return static_cast<int>(lines.size());
  }
  std::mutex mu;
  std::string envelope, current_etag = "\"v1\"";
  bool bootstrap_down = false;
  std::optional<base::Error> access_error;
  hub::Access grant;
  int bootstraps = 0, accesses = 0;
  std::atomic<int> releases{0};
  std::vector<std::string> sent;
};

// A tunnel whose handshake, counters and probe verdict the test sets.
class FakeTunnel : public TunnelApi {
 public:
  std::string Endpoint() override {
    std::lock_guard lk(mu);
    return endpoint;
  }
  base::Status SetEndpoint(const std::string& ep) override {
    std::lock_guard lk(mu);
    endpoint = ep;
    ++set_endpoints;
    return {};
  }
  // Changes the endpoint just as SetEndpoint does but has its own counter, so a test can tell a
  // new peer from a mere change of port or address. The key is not kept.
  base::Status ReplacePeer(const base::Bytes&, const std::string& ep) override {
    std::lock_guard lk(mu);
    endpoint = ep;
    ++replaces;
    return {};
  }
  base::Status Rehandshake() override {
    ++rehandshakes;
    return {};
  }
  base::Status Kick() override {
    ++kicks;
    return {};
  }
  TunnelStats Stats() override {
    std::lock_guard lk(mu);
    return stats;
  }
  // Answers at once from the flag, without waiting or looking at the time mark, so a test of a
  // missed handshake does not have to sit out the timeout.
  bool AwaitHandshake(const base::Context&, std::chrono::system_clock::time_point,
                      std::chrono::nanoseconds) override {
    return handshakes;
  }
  ProbeResult Probe(const base::Context&, const std::string&, const std::string&,
                    std::chrono::nanoseconds) override {
    // The hook runs before the verdict is read, so it can change the verdict of this very probe,
    // or stop the engine in the middle of one.
    if (on_probe) on_probe();
    return probe;
  }
  uint16_t LocalPort() override { return 40001; }
  void Close() override { ++closes; }

  // Replaces the three values under one lock, so Stats() cannot return a new handshake time with
  // old byte counts.
  void Set(std::chrono::system_clock::time_point hs, uint64_t rx, uint64_t tx) {
    std::lock_guard lk(mu);
    stats = TunnelStats{hs, rx, tx};
  }
  std::mutex mu;
  std::string endpoint;
  TunnelStats stats;
  std::function<void()> on_probe;  // set before the tunnel is used
  // The defaults describe a tunnel that works; a test changes only what it wants broken.
  std::atomic<bool> handshakes{true};
  std::atomic<ProbeResult> probe{ProbeResult::kUseful};
  std::atomic<int> replaces{0}, set_endpoints{0}, rehandshakes{0}, kicks{0}, closes{0};
};

// Borrows the set of answering endpoints instead of copying it: the set has to outlive the prober,
// and a change to it counts from the next knock on.
class FakeProber : public ladder::Prober {
 public:
  explicit FakeProber(std::set<std::string>* answering) : answering_(answering) {}
  std::pair<std::chrono::nanoseconds, bool> Knock(const base::Context&, const std::string& endpoint,
                                                  const std::function<void(uint16_t)>&) override {
    // An entry "*" makes any endpoint answer. Otherwise the text must match in full, port
    // included.
    if (answering_->count(endpoint) || answering_->count("*")) return {5ms, true};
    return {0ns, false};
  }
  base::Result<std::shared_ptr<ladder::Link>> OpenBridge(const base::Context&,
                                                         ladder::BridgeConfig) override {
    // Bridges always fail here, so nothing in these tests gets a ladder::Link from this prober.
    return base::Fail("no bridge in this test");
  }

 private:
  std::set<std::string>* answering_;
};

// Runs a real Engine on the doubles above. A test adjusts api_, tunnel_, answering_ or the hooks,
// calls Start(), drives the engine and then reads phases, log lines and telemetry back.
class EngineFixture : public ::testing::Test {
 public:
  // Order matters: SetCatalog seals with sealer_ and the nodes carry node_key_, so both must exist
  // first. The random directory name keeps parallel runs from sharing state.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelbo-engine-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    sealer_ = std::make_unique<contract::testing::Sealer>("net", Unix(clock_.Now()));
    node_key_ = base::Base64Encode(contract::testing::KeyPair::Generate().public_key);
    SetCatalog(1, {NodeJson("de-1", "de", {51820, 443}, node_key_),
                   NodeJson("de-2", "de", {51820}, node_key_)});
    api_->grant.tunnel_ip = "100.64.0.2";
    api_->grant.dns = {"100.64.0.1"};
    // Both limits count from the fake clock: the grant lasts an hour, the tunnel has 30 s to
    // become ready.
    api_->grant.expires_at = Unix(clock_.Now()) + 3600;
    api_->grant.ready_deadline = Unix(clock_.Now()) + 30;
    // Port 51820 answers on both nodes, while port 443 of de-1 stays silent.
    answering_ = {"192.0.2.10:51820"};
  }
  // The engine goes first: its callbacks point into this fixture and its files lie in dir_. An
  // error while removing the directory is dropped and does not fail the test.
  void TearDown() override {
    if (engine_) {
      engine_->Disconnect("test-end");
      engine_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static int64_t Unix(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Publishes a catalog valid for one day. `nodes` and the keepalive overwrite the same keys in
  // `extra`. Envelope and etag change under one lock, so Bootstrap cannot pair a new etag with an
  // old envelope; version 2 gives the etag "v2" in quotes, which no longer matches a client
  // holding "v1".
  void SetCatalog(int64_t version, std::vector<OrderedJson> nodes,
                  OrderedJson extra = OrderedJson::object()) {
    extra["nodes"] = nodes;
    extra["persistent_keepalive_sec"] = 25;
    std::lock_guard lk(api_->mu);
    api_->envelope = sealer_->SealCatalog(version, Unix(clock_.Now()) + 86400, extra);
    api_->current_etag = "\"v" + std::to_string(version) + "\"";
  }
  Config MakeConfig() {
    Config c;
    c.StateDir = dir_;
    c.NetworkID = "net";
    c.APIBase = "https://api.test";
    // The roots come from the same sealer that signs the catalogs, so the engine can verify them.
    c.TrustRoots = kit::SplitTrustRoots(sealer_->RootsText());
    c.Platform = "linux";
    c.AppVersion = "1.0.0";
    c.OSVersion = "linux/6.1";
    c.Build = "test";
    c.Secrets = std::make_shared<identity::FileStore>(dir_ / "identity.bin");
    c.Hooks.OpenTUN =
        [this](const TunSettings& s) -> base::Result<std::shared_ptr<wireguard::Tun>> {
      {
        std::lock_guard lk(log_mu_);
        tun_settings_ = s;
      }
      ++opened_;
      // The hook runs before open_tun_fails_ is read, so it can still decide how this opening
      // ends. opened_ counts failed openings too.
      if (on_open_tun_) on_open_tun_();
      if (open_tun_fails_) return base::Fail("no /dev/net/tun");
      return std::shared_ptr<wireguard::Tun>();
    };
    c.Log = logx::Logger([this](logx::Level, const std::string& t) {
      std::lock_guard lk(log_mu_);
      log_.push_back(t);
    });
    c.Parts.Api = api_;
    c.Parts.Clock = &clock_;
    // Hands out the same tunnel_ each time, ignoring the null Tun from OpenTUN, so the counters
    // add up over all tunnels the engine brings up in a test.
    c.Parts.Up = [this](std::shared_ptr<wireguard::Tun>, logx::Logger,
                        UpConfig) -> base::Result<std::shared_ptr<TunnelApi>> {
      return std::shared_ptr<TunnelApi>(tunnel_);
    };
    c.Parts.MakeProber = [this](const base::Bytes&,
                                const base::Bytes&) -> std::unique_ptr<ladder::Prober> {
      return std::make_unique<FakeProber>(&answering_);
    };
    return c;
  }
  std::shared_ptr<Engine> Start() {
    auto e = Engine::New(MakeConfig());
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    engine_ = *e;
    // Subscribed before the engine is handed to the test, so phases caused by the test's own calls
    // are recorded. A phase reported twice in a row is stored twice.
    engine_->OnState([this](const Vpn2State& s) {
      std::lock_guard lk(log_mu_);
      phases_.push_back(s.phase);
    });
    return engine_;
  }
  std::vector<std::string> Phases() {
    std::lock_guard lk(log_mu_);
    return phases_;
  }
  bool Logged(const std::string& prefix) { return CountLogged(prefix) > 0; }
  int CountLogged(const std::string& prefix) {
    std::lock_guard lk(log_mu_);
    int n = 0;
    for (const auto& l : log_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits up to 5 s for `pred`.
  static bool Eventually(const std::function<bool()>& pred) {
    // Sleeps in real time, since the engine's threads need it to make progress; the fake clock
    // plays no part.
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One more look, for a condition that came true during the last sleep.
    return pred();
  }
  // The buffered telemetry lines of a kind.
  std::vector<OrderedJson> Lines(const std::string& kind) {
    std::vector<OrderedJson> out;
    auto text = base::ReadFile(dir_ / "telemetry.jsonl");
    // No file yet means no lines, not an error. Lines that do not parse are skipped below.
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) {
      auto j = base::ParseOrderedJson(l);
      if (j && (*j)["kind"] == kind) out.push_back(*j);
    }
    return out;
  }

  std::filesystem::path dir_;
  base::FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<contract::testing::Sealer> sealer_;
  std::string node_key_;
  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::set<std::string> answering_;
  std::atomic<int> opened_{0};
  bool open_tun_fails_ = false;
  std::function<void()> on_open_tun_;  // set before the engine starts
  TunSettings tun_settings_;
  std::shared_ptr<Engine> engine_;
  // Guards log_, phases_ and tun_settings_, which the engine's callbacks write while the test
  // reads.
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::vector<std::string> phases_;
};

}  // namespace kelbo::core::testing
