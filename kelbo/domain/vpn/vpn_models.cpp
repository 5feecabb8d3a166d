/*
 * Gives the VPN models their text forms and derives a server from its country code. The enum texts
 * come from tables indexed by the enumerator's value, and the failure text is built on top of
 * them. A server's id and country code both start from the same ASCII upper-casing, so "de" and
 * "DE" give equal servers.
 */
#include "kelbo/domain/vpn/vpn_models.h"

#include <array>

namespace kelbo::app {

namespace {

// Must keep the order of VpnConnectionState, since the value is the index: connected is 2 and
// reads the third entry.
constexpr std::array<std::string_view, 5> kStateNames = {"disconnected", "connecting", "connected",
                                                         "disconnecting", "error"};
// The same rule holds for VpnFailureStage: a stage inserted in the middle of the enum alone would
// shift the names after it.
constexpr std::array<std::string_view, 15> kStageNames = {"catalog",
                                                          "node",
                                                          "access",
                                                          "permission",
                                                          "start",
                                                          "otherVpn",
                                                          "profileStuck",
                                                          "serviceUnavailable",
                                                          "extensionApproval",
                                                          "moveToApplications",
                                                          "handshake",
                                                          "dns",
                                                          "clock",
                                                          "offline",
                                                          "unknown"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string_view name(VpnConnectionState state) {
  return kStateNames.at(static_cast<std::size_t>(state));
}

std::string toString(VpnConnectionState state) {
  return "VpnConnectionState." + std::string(name(state));
}

std::string_view name(VpnFailureStage stage) {
  return kStageNames.at(static_cast<std::size_t>(stage));
}

std::string toString(VpnFailureStage stage) {
  return "VpnFailureStage." + std::string(name(stage));
}

int64_t VpnServer::idForIso(std::string_view iso) {
  std::string code = upper(iso);
  // Pads a shorter code so that code[1] is a blank. A longer code keeps its length, but only two
  // characters count, so "US" and "USA" share an id.
  code.resize(std::max<std::size_t>(code.size(), 2), ' ');
  // Unsigned, so that a byte above 127 cannot count as negative. DE gives 2000000 + 256 * 68 + 69
  // = 2017477.
  const auto c0 = static_cast<unsigned char>(code[0]);
  const auto c1 = static_cast<unsigned char>(code[1]);
  return kIdBase + 256 * static_cast<int64_t>(c0) + c1;
}

VpnServer VpnServer::fromIso(std::string_view iso) {
  const std::string code = upper(iso);
  return VpnServer(idForIso(code), englishCountryName(code), code);
}

std::string VpnServer::key() const { return std::string(kHost) + "|" + std::to_string(id_); }

// substr stops at the end of a shorter id, and an empty id gives an empty code.
std::string VpnFailure::supportCode() const { return attemptId_.substr(0, 8); }

std::string VpnFailure::toString() const {
  return "VpnFailure(" + std::string(name(stage_)) + " " + outcome_ + " code=" + supportCode() +
         " " + text_ + ")";
}

}  // namespace kelbo::app
