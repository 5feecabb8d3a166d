// Two of our devices over loopback UDP on test TUN devices: the helpers the device's tests
// share.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/crypto.h"
#include "kelbo-engine/wireguard/device.h"
#include "kelbo-engine/wireguard/test_tun.h"
#include "kelbo-engine/wireguard/uapi.h"

namespace kelbo::wireguard::testing {

// Turns the text of an IpcGet into a map. With peer_hex, lines are kept from that peer's
// public_key up to the next public_key, so device settings are left out; without it, everything
// lands in one map. A repeated key keeps its last value, so of two allowed_ip lines the second
// remains.
inline std::map<std::string, std::string> ParseGet(const std::string& text,
                                                   const std::string& peer_hex = "") {
  std::map<std::string, std::string> m;
  bool in_peer = peer_hex.empty();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // On a last line without a newline nl is npos, and substr cuts the oversized length at the end
    // of the text.
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto eq = line.find('=');
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") in_peer = peer_hex.empty() || v == peer_hex;
    if (in_peer) m[k] = v;
  }
  return m;
}

// An IPv4/UDP packet from `src` to `dst` with `payload`.
inline std::vector<uint8_t> Ipv4Packet(const char* src, const char* dst,
                                       const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size());
  // Version 4 and a header of 5 words, 20 bytes; the UDP header adds 8. For the 7-byte payload
  // "hello b" the total length is 35 and the UDP length 15, both stored high byte first. Protocol
  // 17 is UDP.
  p[0] = 0x45;
  const uint16_t total = static_cast<uint16_t>(p.size());
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

struct Node {
  Key priv = GeneratePrivate();
  Key pub = PublicFromPrivate(priv);
  std::shared_ptr<ChanTun> tun = std::make_shared<ChanTun>();
  std::unique_ptr<Device> dev;
  std::vector<std::string> errors;
  std::mutex log_mu;

  explicit Node(DeviceOptions opts = {}, std::shared_ptr<ChanTun> t = nullptr) {
    if (t) tun = std::move(t);
    Logger log;
    // Takes the lock because the device may log from several of its threads. The callback holds
    // this, so a Node must stay where it was built.
    log.error = [this](std::string_view s) {
      std::lock_guard lk(log_mu);
      errors.emplace_back(s);
    };
    dev = *Device::Create(tun, NewLinuxBind(), log, opts);
    // Port 0 lets the system choose, so nodes don't collide; Port() reads back the result.
    EXPECT_TRUE(dev->IpcSet("private_key=" + KeyHex(priv) + "\nlisten_port=0\n"));
    EXPECT_TRUE(dev->Up());
  }
  uint16_t Port() {
    return static_cast<uint16_t>(std::stoi(ParseGet(*dev->IpcGet())["listen_port"]));
  }
  std::map<std::string, std::string> PeerGet(const Node& other) {
    return ParseGet(*dev->IpcGet(), KeyHex(other.pub));
  }
};

// Makes each node the other's peer, with the other's address as its one allowed address. Both must
// be up already, since their bound ports are read here. a_sees_b_port puts a relay in front of b.
inline void Connect(Node& a, Node& b, const char* a_ip, const char* b_ip,
                    const std::string& extra_a = "", uint16_t a_sees_b_port = 0) {
  const uint16_t bport = a_sees_b_port ? a_sees_b_port : b.Port();
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + KeyHex(b.pub) + "\nendpoint=127.0.0.1:" +
                            std::to_string(bport) + "\nallowed_ip=" + b_ip + "/32\n" + extra_a));
  ASSERT_TRUE(b.dev->IpcSet("public_key=" + KeyHex(a.pub) + "\nendpoint=127.0.0.1:" +
                            std::to_string(a.Port()) + "\nallowed_ip=" + a_ip + "/32\n"));
}

// Sends again after each 100 ms of silence and discards packets that differ. Resent copies may
// still arrive after it returns, so callers must tolerate or drain them.
inline bool Deliver(Node& from, Node& to, const char* src, const char* dst,
                    const std::string& payload,
                    std::chrono::milliseconds wait = std::chrono::seconds(3)) {
  const auto pkt = Ipv4Packet(src, dst, payload);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The first packets may be staged while the handshake runs; resend until one arrives.
  while (std::chrono::steady_clock::now() < deadline) {
    from.tun->in.Send(pkt);
    while (auto got = to.tun->out.ReceiveFor(std::chrono::milliseconds(100))) {
      if (*got == pkt) return true;
    }
  }
  return false;
}

}  // namespace kelbo::wireguard::testing
