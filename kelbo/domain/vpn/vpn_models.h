// The connection models every screen and service of the application shares: the connection
// state, a selectable server, a two-hop pair, and why a connection failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelbo::app {

enum class VpnConnectionState { disconnected, connecting, connected, disconnecting, error };

// "connected"; the text form is "VpnConnectionState.connected".
std::string_view name(VpnConnectionState state);
std::string toString(VpnConnectionState state);

enum class VpnFailureStage {
  catalog,
  node,
  access,
  permission,
  start,
  otherVpn,
  profileStuck,
  serviceUnavailable,
  extensionApproval,
  moveToApplications,
  handshake,
  dns,
  clock,
  offline,
  unknown,
};

std::string_view name(VpnFailureStage stage);
std::string toString(VpnFailureStage stage);

// One selectable location: a country of the daemon's catalog.
class VpnServer {
 public:
  static constexpr std::string_view kHost = "vpn2";
  static constexpr int64_t kIdBase = 2'000'000;

  VpnServer(int64_t id, std::string name, std::string countryCode)
      : id_(id), name_(std::move(name)), countryCode_(std::move(countryCode)) {}

  // The server of a catalog country: id from the code, English name (or the code itself).
  static VpnServer fromIso(std::string_view iso);
  // kIdBase + 256 * c0 + c1 over the first two characters of the upper-cased code, padded
  // with blanks.
  static int64_t idForIso(std::string_view iso);

  int64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& countryCode() const { return countryCode_; }
  std::string_view host() const { return kHost; }
  // host + "|" + id
  std::string key() const;

  // Servers are the same when their ids are.
  bool operator==(const VpnServer& o) const { return id_ == o.id_; }

 private:
  int64_t id_;
  std::string name_;
  std::string countryCode_;
};

struct VpnChain {
  VpnServer entry;
  VpnServer exit;
};

class VpnFailure {
 public:
  VpnFailure(VpnFailureStage stage, std::string outcome, std::string attemptId, std::string text)
      : stage_(stage),
        outcome_(std::move(outcome)),
        attemptId_(std::move(attemptId)),
        text_(std::move(text)) {}

  VpnFailureStage stage() const { return stage_; }
  const std::string& outcome() const { return outcome_; }
  const std::string& attemptId() const { return attemptId_; }
  const std::string& text() const { return text_; }
  // The first 8 characters of the attempt id (all of it when shorter): what support asks for.
  std::string supportCode() const;
  // "VpnFailure(" stage " " outcome " code=" support code " " text ")"
  std::string toString() const;
  bool operator==(const VpnFailure&) const = default;

 private:
  VpnFailureStage stage_;
  std::string outcome_;
  std::string attemptId_;
  std::string text_;
};

class VpnConnectException : public std::runtime_error {
 public:
  explicit VpnConnectException(VpnFailure failure)
      : std::runtime_error("VpnConnectException(" + failure.toString() + ")"),
        failure_(std::move(failure)) {}
  const VpnFailure& failure() const { return failure_; }

 private:
  VpnFailure failure_;
};

// The short English name of a country by its upper-case ISO code; the code itself when the
// table has none.
std::string englishCountryName(std::string_view isoUpper);

}  // namespace kelbo::app

template <>
struct std::hash<kelbo::app::VpnServer> {
  std::size_t operator()(const kelbo::app::VpnServer& s) const noexcept {
    return std::hash<int64_t>{}(s.id()) ^ (std::hash<std::string_view>{}("vpn2") << 1);
  }
};
