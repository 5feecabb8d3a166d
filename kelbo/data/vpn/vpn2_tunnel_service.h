// The one wrapper of TunnelPlatform::instance() inside the application: every call has a cap
// of its own on top of the transport's time-out, and a diagnostic line. Only the operations
// whose failure the caller must act on raise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"
#include "kelbo/tunnel_client/vpn2.h"

namespace kelbo::app {

class Vpn2TunnelService {
 public:
  static constexpr toolkit::Duration kStateCap = std::chrono::seconds(3);
  static constexpr toolkit::Duration kDisconnectCap = std::chrono::seconds(40);
  static constexpr toolkit::Duration kFlushCap = std::chrono::seconds(25);
  static constexpr toolkit::Duration kCatalogCap = std::chrono::seconds(25);
  static constexpr toolkit::Duration kHasProfileCap = std::chrono::seconds(25);

  explicit Vpn2TunnelService(std::string extensionStatus = "notNeeded")
      : extensionStatus_(std::move(extensionStatus)) {}

  toolkit::Stream<tunnel_client::Vpn2State> states();
  // None when the daemon did not answer within 3 s (logged).
  toolkit::Future<std::optional<tunnel_client::Vpn2State>> state();
  // Raises what the platform raises; the repository caps it.
  toolkit::Future<void> connect(std::string country, std::string entryCountry, bool killSwitch);
  // Raises only Vpn2ProfileStuck; every other failure is logged.
  toolkit::Future<void> disconnect(std::string reason);
  toolkit::Future<void> release();
  toolkit::Future<void> flush();
  // A failed call gives a catalog of version 0 whose error is the failure's text.
  toolkit::Future<tunnel_client::Vpn2Catalog> catalog(bool force = false);
  toolkit::Future<bool> hasProfile();
  toolkit::Future<void> note();
  toolkit::Future<std::string> refreshExtensionStatus();
  toolkit::Future<void> openExtensionSettings();
  toolkit::Future<std::optional<std::string>> logPath();

  bool isSupported() const;
  const std::string& extensionStatus() const { return extensionStatus_; }

 private:
  std::string extensionStatus_;
};

}  // namespace kelbo::app
