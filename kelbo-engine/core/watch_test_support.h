// A fixture for the session's own rules: a session established on node de-1 that the test
// drives by hand (ticks, wakes, catalog checks, leaves) on the fake clock.
#pragma once

#include "kelbo-engine/core/engine_test_support.h"

namespace kelbo::core::testing {

class SessionFixture : public EngineFixture {
 protected:
  void TearDown() override {
    if (engine_) engine_->Disconnect("test-end");
    for (auto& s : sessions_) s->requestStop("test-end");
    if (engine_) Eventually([&] { return EngineInternals::tasks(*engine_) == 0; });
    EngineFixture::TearDown();
    sessions_.clear();
  }

  // Seals a catalog of `nodes` that expires `ttl` from now (hard recoveries fail fast at their
  // catalog step once it has expired and the service is down).
  void SetCatalogExpiring(int64_t version, std::vector<OrderedJson> nodes,
                          std::chrono::seconds ttl) {
    OrderedJson extra = OrderedJson::object();
    extra["nodes"] = nodes;
    extra["persistent_keepalive_sec"] = 25;
    std::lock_guard lk(api_->mu);
    api_->envelope = sealer_->SealCatalog(version, Unix(clock_.Now() + ttl), extra);
    api_->current_etag = "\"v" + std::to_string(version) + "\"";
  }

  std::shared_ptr<const catalog::Catalog> Refresh() {
    auto cat = engine_->RefreshCatalog(base::Context::Background(), false);
    EXPECT_TRUE(cat) << (cat ? "" : cat.error().message());
    return cat ? *cat : nullptr;
  }

  static catalog::Node NodeOf(const catalog::Catalog& cat, const std::string& id) {
    for (const auto& n : cat.nodes) {
      if (n.id == id) return n;
    }
    ADD_FAILURE() << "no node " << id;
    return {};
  }

  // A session established now on de-1 over UDP 51820, not registered as the running one and
  // without its run loop: the test calls its operations itself.
  std::shared_ptr<Session> Open() {
    if (!engine_) Start();
    auto cat = Refresh();
    auto s = std::make_shared<Session>(EngineInternals::host(*engine_), "s-0000beef",
                                       Request{"DE", "", false, false, "app", false});
    SessionInternals::establish(*s, tunnel_, api_->grant,
                                cat ? NodeOf(*cat, "de-1") : catalog::Node{}, "wg", 51820,
                                clock_.Now());
    sessions_.push_back(s);
    return s;
  }

  // Waits until every task the session started has ended.
  void Settle() {
    ASSERT_TRUE(Eventually([&] { return EngineInternals::tasks(*engine_) == 0; }))
        << "session tasks still run";
  }

  // Advances the fake clock to `at` (a time at or after now) and runs one tick.
  void TickAt(Session& s, std::chrono::system_clock::time_point at) {
    auto now = clock_.Now();
    if (at > now) clock_.Advance(at - now);
    s.watchTick();
    Settle();
  }

  // Waits until the fake clock has `n` more sleepers' entries than `base` and one sleeps now.
  bool WaitSleeping(int base, int n) {
    return Eventually([&] { return clock_.SleepCalls() >= base + n && clock_.Sleepers() > 0; });
  }

  Watch WatchOf(Session& s) { return SessionInternals::watchState(s); }

  std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace kelbo::core::testing
