/*
 * Runs a WireGuard device as a node of a test namespace and reads its state back as text. Start()
 * enters the namespace to create the TUN, the bind and the device, leaves it again, and then sets
 * the address and brings the link up through `ip -n`. The node keeps only a pointer to the Netns,
 * which must outlive it. Calls that reach the device need it to exist, so they must come before
 * Close().
 */
#include "tests/netns/our_node.h"

#include <cstdio>
#include <sstream>
#include <thread>

#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/tun_linux.h"
#include "tests/netns/process.h"

namespace kelbo::netns_testing {

// One pass that tracks whether the current line belongs to the wanted section; a public_key line
// starts a peer's section. From "listen_port=7", "public_key=aa", "rx_bytes=5", peer "aa" with key
// "rx_bytes" gives "5", while an empty peer_hex gives "" because the scan stops at public_key.
std::string UapiValue(const std::string& get_text, const std::string& peer_hex,
                      const std::string& key) {
  std::istringstream in(get_text);
  std::string line;
  bool in_section = peer_hex.empty();
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      if (!peer_hex.empty() && in_section) return "";
      in_section = v == peer_hex;
      if (peer_hex.empty()) return "";
      continue;
    }
    if (in_section && k == key) return v;
  }
  return "";
}

base::Result<std::unique_ptr<OurNode>> OurNode::Start(const Netns& ns, OurNodeSpec spec) {
  auto node = std::unique_ptr<OurNode>(new OurNode());
  node->ns_ = &ns;
  {
    ScopedNetns in(ns);
    if (!in.ok()) return base::Fail("our node: cannot enter " + ns.name());
    auto tun = spec.make_tun ? spec.make_tun(spec.ifname, spec.mtu)
                             : wireguard::CreateTun(spec.ifname, spec.mtu);
    if (!tun) return std::unexpected(tun.error().Wrap("our node: tun"));
    auto bind = spec.make_bind ? spec.make_bind() : wireguard::NewLinuxBind();
    wireguard::Logger log;
    // The name is captured by value because the device can log after Start() has returned.
    log.error = [name = ns.name()](std::string_view line) {
      std::fprintf(stderr, "[%s wg] %.*s\n", name.c_str(), static_cast<int>(line.size()),
                   line.data());
    };
    auto dev = wireguard::Device::Create(*tun, bind, log, spec.options);
    if (!dev) return std::unexpected(dev.error().Wrap("our node: device"));
    node->dev_ = std::move(*dev);
    if (spec.no_roaming) node->dev_->DisableSomeRoamingForBrokenMobileSemantics();
    if (auto st = node->dev_->IpcSet(spec.config); !st)
      return std::unexpected(st.error().Wrap("our node: set"));
    if (auto st = node->dev_->Up(); !st) return std::unexpected(st.error().Wrap("our node: up"));
  }
  if (!spec.tunnel_addr.empty()) {
    if (auto r = ns.Ip({"addr", "add", spec.tunnel_addr, "dev", spec.ifname}); !r)
      return std::unexpected(r.error());
  }
  if (auto r = ns.Ip({"link", "set", spec.ifname, "up"}); !r) return std::unexpected(r.error());
  return node;
}

OurNode::~OurNode() { Close(); }

void OurNode::Close() {
  // Resetting dev_ lets the destructor call Close() again without effect.
  if (dev_) {
    dev_->Close();
    dev_.reset();
  }
}

base::Status OurNode::Set(const std::string& text) {
  ScopedNetns in(*ns_);
  return dev_->IpcSet(text);
}

base::Result<std::string> OurNode::Get() { return dev_->IpcGet(); }

base::Status OurNode::BindUpdate() {
  ScopedNetns in(*ns_);
  return dev_->BindUpdate();
}

std::string OurNode::GetValue(const std::string& peer_hex, const std::string& key) {
  auto g = Get();
  return g ? UapiValue(*g, peer_hex, key) : "";
}

bool OurNode::WaitHandshake(const std::string& peer_hex, int64_t after,
                            std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        std::string v = GetValue(peer_hex, "last_handshake_time_sec");
        // stoll() throws on an empty string, so absence is tested first. The comparison is strict:
        // with `after` 100, a value of 100 keeps waiting and 101 ends it.
        return !v.empty() && std::stoll(v) > after;
      },
      timeout);
}

}  // namespace kelbo::netns_testing
