/*
 * Pins the derived ids, names, keys and text forms of the VPN models to literal values, so that a
 * change to one of the checked forms fails here.
 */
#include "kelbo/domain/vpn/vpn_models.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kelbo::app {
namespace {

TEST(VpnModelsTest, ServerIdsNamesAndKeys) {
  EXPECT_EQ(VpnServer::idForIso("DE"), 2'000'000 + 256 * 68 + 69);
  // The code is upper-cased first: U is 85 and S is 83, giving 2021843.
  EXPECT_EQ(VpnServer::idForIso("us"), 2'000'000 + 256 * 85 + 83);
  // A single character is padded with a blank (32): 2000000 + 22528 + 32 = 2022560.
  EXPECT_EQ(VpnServer::idForIso("X"), 2'000'000 + 256 * 88 + 32);
  const VpnServer de = VpnServer::fromIso("de");
  EXPECT_EQ(de.name(), "Germany");
  EXPECT_EQ(de.countryCode(), "DE");
  EXPECT_EQ(de.host(), "vpn2");
  EXPECT_EQ(de.key(), "vpn2|" + std::to_string(de.id()));
  EXPECT_EQ(VpnServer::fromIso("XX").name(), "XX");
  EXPECT_EQ(VpnServer::fromIso("ci").name(), "Côte d'Ivoire");
  EXPECT_EQ(VpnServer::fromIso("XK").name(), "Kosovo");
  EXPECT_EQ(VpnServer(de.id(), "other", "DE"), de);
  // Hash and equality both go by the id, so the second server is a duplicate in spite of its other
  // name.
  std::unordered_set<VpnServer> set{de, VpnServer(de.id(), "again", "DE")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(VpnModelsTest, TextForms) {
  EXPECT_EQ(toString(VpnConnectionState::disconnecting), "VpnConnectionState.disconnecting");
  EXPECT_EQ(toString(VpnFailureStage::moveToApplications), "VpnFailureStage.moveToApplications");
  EXPECT_EQ(name(VpnFailureStage::unknown), "unknown");
  // An attempt id under 8 characters is its own support code, uncut.
  const VpnFailure f(VpnFailureStage::otherVpn, "C_OTHER_VPN", "abc", "wg0 is up");
  EXPECT_EQ(f.supportCode(), "abc");
  EXPECT_EQ(f.toString(), "VpnFailure(otherVpn C_OTHER_VPN code=abc wg0 is up)");
  EXPECT_STREQ(VpnConnectException(f).what(),
               "VpnConnectException(VpnFailure(otherVpn C_OTHER_VPN code=abc wg0 is up))");
}

}  // namespace
}  // namespace kelbo::app
