// The machine's active network connections by kind, and their changes. On this platform the
// source is NetworkManager on the system bus.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/gobject_ptr.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

enum class NetworkKind { wifi, ethernet, mobile, vpn, bluetooth, satellite, other, none };

std::string_view name(NetworkKind kind);
// "[wifi, vpn]".
std::string kindsText(const std::vector<NetworkKind>& kinds);
bool holds(const std::vector<NetworkKind>& kinds, NetworkKind kind);

// The interface-list facility.
class NetworkKindsSource {
 public:
  virtual ~NetworkKindsSource() = default;
  // The kinds of the active connections; [none] when there is none. Fails when the list
  // cannot be read.
  virtual toolkit::Future<std::vector<NetworkKind>> current() = 0;
  // Every new list, as it changes.
  virtual toolkit::Stream<std::vector<NetworkKind>> changes() = 0;
};

// NetworkManager's active connections: each one's connection type, read over D-Bus.
class NetworkManagerKinds : public NetworkKindsSource,
                            public std::enable_shared_from_this<NetworkManagerKinds> {
 public:
  // The kind of a NetworkManager connection type ("802-11-wireless" is wifi); none for types
  // that are no network of their own (the loopback).
  static std::optional<NetworkKind> kindOfConnectionType(std::string_view type);

  // `bus`: where NetworkManager is asked for (the system bus in the application).
  explicit NetworkManagerKinds(GBusType bus = G_BUS_TYPE_SYSTEM);
  ~NetworkManagerKinds() override;

  toolkit::Future<std::vector<NetworkKind>> current() override;
  // Watches NetworkManager while somebody listens; an unchanged list is not reported again.
  toolkit::Stream<std::vector<NetworkKind>> changes() override;

 private:
  toolkit::Future<GDBusConnection*> connection();
  void watch();
  void unwatch();
  // Reads the list and reports it when it differs from the last one; `report` false only sets
  // the base line when there is none yet.
  toolkit::Future<void> refresh(bool report);

  GBusType busType_;
  toolkit::GObjectPtr<GDBusConnection> bus_;
  unsigned subscription_ = 0;
  bool watching_ = false;
  std::uint64_t refreshGeneration_ = 0;
  std::optional<std::vector<NetworkKind>> lastReported_;
  toolkit::StreamController<std::vector<NetworkKind>> changes_;
};

}  // namespace kelbo::app
