// Our own WireGuard device as a node inside a test namespace: a real TUN interface with an
// address, a UDP bind, and the device configured through its text protocol. Everything
// that creates sockets, threads or the interface runs inside the namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/wireguard/bind.h"
#include "kelbo-engine/wireguard/device.h"
#include "kelbo-engine/wireguard/tun.h"
#include "tests/netns/netns.h"

namespace kelbo::netns_testing {

struct OurNodeSpec {
  std::string ifname = "kwg0";
  std::string tunnel_addr;  // "100.64.0.1/24"; empty: none
  int mtu = 1420;
  std::string config;  // the configuration text set before Up()
  wireguard::DeviceOptions options;
  bool no_roaming = false;
  // Factories, so that tests and the benchmark can choose the offload TUN and bind. Run
  // inside the namespace. Empty: the plain Linux TUN and bind.
  std::function<base::Result<std::shared_ptr<wireguard::Tun>>(const std::string&, int)> make_tun;
  std::function<std::shared_ptr<wireguard::Bind>()> make_bind;
};

class OurNode {
 public:
  static base::Result<std::unique_ptr<OurNode>> Start(const Netns& ns, OurNodeSpec spec);
  ~OurNode();

  wireguard::Device& device() { return *dev_; }
  const Netns& ns() const { return *ns_; }
  // IpcSet/IpcGet/BindUpdate from inside the namespace (a rebind opens new sockets).
  base::Status Set(const std::string& text);
  base::Result<std::string> Get();
  base::Status BindUpdate();
  // The value of the first "key=" line in the peer section of `peer_hex` (or the interface
  // section when empty); empty when absent.
  std::string GetValue(const std::string& peer_hex, const std::string& key);
  // Waits until last_handshake_time_sec of `peer_hex` is above `after` (Unix seconds).
  bool WaitHandshake(const std::string& peer_hex, int64_t after, std::chrono::milliseconds timeout);
  void Close();

 private:
  const Netns* ns_ = nullptr;
  std::unique_ptr<wireguard::Device> dev_;
};

// The value of `key` in the section of `peer_hex` in a get text (interface section when
// `peer_hex` is empty); empty when absent.
std::string UapiValue(const std::string& get_text, const std::string& peer_hex,
                      const std::string& key);

}  // namespace kelbo::netns_testing
