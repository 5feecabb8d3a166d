// The tunnel platform over the daemon's socket: each operation is one call on a connection of
// its own (with the command's own time-out), and one shared subscription carries the daemon's
// state notices to every listener, reopened 2 s after it ends for as long as the process runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/stream.h"
#include "kelbo/tunnel_client/src/unix_transport.h"
#include "kelbo/tunnel_client/tunnel_platform.h"

namespace kelbo::tunnel_client {

class ServiceVpnPlatform : public TunnelPlatform,
                           public std::enable_shared_from_this<ServiceVpnPlatform> {
 public:
  static constexpr toolkit::Duration kCallTimeout = std::chrono::seconds(30);
  static constexpr toolkit::Duration kLivenessTimeout = std::chrono::seconds(5);
  static constexpr toolkit::Duration kConnectReplyTimeout = std::chrono::seconds(300);
  static constexpr toolkit::Duration kReleaseTimeout = std::chrono::seconds(15);
  static constexpr toolkit::Duration kFlushTimeout = std::chrono::seconds(40);
  static constexpr toolkit::Duration kResubscribeDelay = std::chrono::seconds(2);
  static constexpr int64_t kLogTailBytes = 1048576;
  static constexpr const char* kLogFileName = "vpn2-service.log";
  static constexpr const char* kPermissionNote = "vpn_permission_explained";

  // Own it through std::shared_ptr: the subscription and the connect's follow-up hold weak
  // references to it.
  explicit ServiceVpnPlatform(UnixSocketTransport transport) : transport_(std::move(transport)) {}
  ~ServiceVpnPlatform() override = default;

  const UnixSocketTransport& transport() const { return transport_; }

  toolkit::Future<void> vpn2Connect(std::string country, std::string entryCountry, bool killSwitch,
                                    bool onlyTls) override;
  toolkit::Future<void> vpn2Disconnect(std::string reason) override;
  toolkit::Future<Vpn2State> vpn2State() override;
  toolkit::Stream<Vpn2State> vpn2States() override;
  toolkit::Future<Vpn2Catalog> vpn2Catalog(int refresh) override;
  toolkit::Future<bool> vpn2HasProfile() override;
  toolkit::Future<std::string> vpn2ExtensionStatus() override;
  toolkit::Future<std::optional<std::string>> vpn2LogPath() override;
  toolkit::Future<void> vpn2Release() override;
  toolkit::Future<int64_t> vpn2Flush() override;
  toolkit::Future<void> vpn2Note(std::string name,
                                 std::map<std::string, std::string> params) override;
  toolkit::Future<bool> killSwitchAvailable() override;
  toolkit::Future<bool> killSwitchArmed() override;

  // One call: {"cmd", "args"?} out, the reply's "result" back (null when it has none). A reply
  // whose "ok" is not true raises toolkit::StateError("service: " + its error, or "refused " +
  // the command); a reply that is not a JSON object raises Vpn2FormatError.
  toolkit::Future<nlohmann::json> rpc(std::string cmd,
                                      std::optional<nlohmann::ordered_json> args = std::nullopt,
                                      toolkit::Duration timeout = kCallTimeout);

 private:
  toolkit::Future<nlohmann::json> killSwitchStatus();
  void subscribeStates();
  void onNotice(const std::string& line);
  void onSubscriptionEnded();
  toolkit::Future<void> publishCurrent();

  UnixSocketTransport transport_;
  std::optional<toolkit::StreamController<Vpn2State>> broadcaster_;
  toolkit::StreamSubscription subscription_;
  toolkit::Timer resubscribe_;
};

// Parses a line or value from the daemon; Vpn2FormatError when it is not JSON or nests deeper
// than any message of the protocol does (deep nesting would only cost stack further on).
nlohmann::json parseDaemonJson(std::string_view text, const std::string& what);

}  // namespace kelbo::tunnel_client
