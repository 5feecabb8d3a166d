/*
 * Checks how connection type strings map to kinds, and runs the NetworkManager-backed source
 * against a D-Bus mock on a private session bus. A connection object added to the mock counts for
 * nothing until setActive puts its path into the manager's ActiveConnections property, so tests
 * add first and activate second. One-off reads are awaited through current(), while changes() is
 * observed by running the loop until the recorded lists reach an expected number. Each test
 * decides for itself whether the mock is started.
 */
#include "kelbo/data/services/network_kinds.h"

#include <gtest/gtest.h>

#include "kelbo/core/services/testing/dbus_mock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using toolkit::testing::await;
using K = NetworkKind;

constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kManager = "/org/freedesktop/NetworkManager";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
// Values for the mock's State property: a connection in state 1 is left out of the list, one in
// state 2 is counted.
constexpr guint32 kActivating = 1;
constexpr guint32 kActivated = 2;

TEST(NetworkKindsTest, ConnectionTypesAndTheirText) {
  struct Case {
    const char* type;
    std::optional<K> kind;
  };
  // A bridge maps to other and would be listed, while the loopback maps to no kind and drops out
  // of the list.
  for (const Case& c : {Case{"802-11-wireless", K::wifi}, Case{"802-3-ethernet", K::ethernet},
                        Case{"gsm", K::mobile}, Case{"cdma", K::mobile}, Case{"vpn", K::vpn},
                        Case{"wireguard", K::vpn}, Case{"tun", K::vpn},
                        Case{"bluetooth", K::bluetooth}, Case{"bridge", K::other},
                        Case{"loopback", std::nullopt}}) {
    EXPECT_EQ(NetworkManagerKinds::kindOfConnectionType(c.type), c.kind) << c.type;
  }
  EXPECT_EQ(kindsText({}), "[]");
  EXPECT_EQ(kindsText({K::wifi, K::vpn}), "[wifi, vpn]");
}

// NetworkManager's double on a private bus; the source under test looks for it there.
class NetworkManagerKindsTest : public ::testing::Test {
 protected:
  // The source is a fixture member and so is constructed before this runs; the private bus has to
  // be up before a test first uses it.
  void SetUp() override { testing::privateSessionBus(); }
  void TearDown() override {
    // The source goes first, then the loop runs what its teardown left queued, while the mock is
    // still alive.
    source.reset();
    toolkit::drainLoop();
  }

  void startNm() { nm = std::make_unique<testing::DBusMock>("networkmanager", kNm); }

  // An active connection object of `type` in `state`.
  std::string addActive(const std::string& name, const std::string& type, guint32 state) {
    const std::string path = std::string(kManager) + "/ActiveConnection/" + name;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "Type", g_variant_new_string(type.c_str()));
    g_variant_builder_add(&props, "{sv}", "State", g_variant_new_uint32(state));
    // g_variant_new consumes the property builder, and the null stands for an empty method array.
    nm->call(kManager, kMock, "AddObject",
             g_variant_new("(ssa{sv}a(ssss))", path.c_str(),
                           "org.freedesktop.NetworkManager.Connection.Active", &props, nullptr));
    return path;
  }
  void setActive(const std::vector<std::string>& paths) {
    GVariantBuilder list;
    // The element type is fixed up front, so no paths at all still gives a valid empty array.
    g_variant_builder_init(&list, G_VARIANT_TYPE("ao"));
    for (const auto& p : paths) g_variant_builder_add(&list, "o", p.c_str());
    nm->call(kManager, kMock, "SetProperty",
             g_variant_new("(sssv)", kManager, kNm, "ActiveConnections",
                           g_variant_builder_end(&list)));
  }

  std::unique_ptr<testing::DBusMock> nm;
  std::shared_ptr<NetworkManagerKinds> source =
      std::make_shared<NetworkManagerKinds>(G_BUS_TYPE_SESSION);
};

TEST_F(NetworkManagerKindsTest, ActiveConnectionsByKind) {
  startNm();
  EXPECT_EQ(await(source->current()), std::vector<K>{K::none});
  const auto wifi = addActive("1", "802-11-wireless", kActivated);
  const auto tun = addActive("2", "tun", kActivated);
  const auto lo = addActive("3", "loopback", kActivated);
  const auto wired = addActive("4", "802-3-ethernet", kActivating);
  const auto wifi2 = addActive("5", "802-11-wireless", kActivated);
  // Traced in order: lo has no kind, the first wifi gives wifi, tun gives vpn, wired is in state 1
  // and wifi2 repeats a kind, leaving [wifi, vpn].
  setActive({lo, wifi, tun, wired, wifi2});
  // The loopback and a connection still coming up carry no traffic; a kind is listed once.
  EXPECT_EQ(await(source->current()), (std::vector<K>{K::wifi, K::vpn}));
  // A path that is not (or no longer) there is skipped.
  setActive({"/org/freedesktop/NetworkManager/ActiveConnection/99", tun});
  EXPECT_EQ(await(source->current()), std::vector<K>{K::vpn});
}

TEST_F(NetworkManagerKindsTest, ChangesAreReportedOnceEach) {
  startNm();
  const auto wifi = addActive("1", "802-11-wireless", kActivated);
  const auto tun = addActive("2", "tun", kActivated);
  std::vector<std::vector<K>> seen;
  auto sub = source->changes().listen([&](const std::vector<K>& k) { seen.push_back(k); });
  // The list at the moment of listening is the base line, not a change.
  toolkit::runLoopUntil([] { return false; }, 200ms);
  EXPECT_TRUE(seen.empty());
  setActive({wifi});
  // Each report is awaited before the next change is made, or two changes could be read as one
  // list.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return seen.size() == 1; }, 5s));
  setActive({wifi, tun});
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return seen.size() == 2; }, 5s));
  // A property change that leaves the list as it was is no change.
  nm->call(kManager, kMock, "SetConnectivity", g_variant_new("(u)", 2u));
  setActive({});
  // At least three, not exactly three, so that a surplus report shows up in the comparison below
  // and not as a timeout.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return seen.size() >= 3; }, 5s));
  // Gives a late duplicate time to arrive before the lists are compared.
  toolkit::runLoopUntil([] { return false; }, 200ms);
  EXPECT_EQ(seen, (std::vector<std::vector<K>>{{K::wifi}, {K::wifi, K::vpn}, {K::none}}));
}

TEST_F(NetworkManagerKindsTest, WithoutNetworkManagerTheReadFails) {
  auto f = source->current();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return f.isDone(); }, 10s));
  EXPECT_TRUE(f.hasError());
  // Listening without NetworkManager reports nothing and fails nothing.
  toolkit::testing::UncaughtCollector uncaught;
  auto sub = source->changes().listen([](const std::vector<K>&) { ADD_FAILURE(); });
  toolkit::runLoopUntil([] { return false; }, 200ms);
  EXPECT_TRUE(uncaught.errors.empty());
}

}  // namespace
}  // namespace kelbo::app
