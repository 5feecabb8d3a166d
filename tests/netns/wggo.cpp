/*
 * Runs a wireguard-go process as a test node and drives it with the wg and ip tools inside the
 * node's namespace. Start spawns the process, waits for its control socket, loads the text built
 * by NodeConf, and then sets MTU, address and link state. The getters each take a fresh dump and
 * pick fields by position through PeerDumpFields. A node keeps a bare pointer to its Netns, so the
 * namespace must outlive it.
 */
#include "tests/netns/wggo.h"

#include <unistd.h>

#include <sstream>

#include "kelbo-engine/base/encoding.h"

namespace kelbo::netns_testing {

namespace {

std::string Hex32(const std::array<uint8_t, 32>& k) { return base::HexEncode(k); }

// The size is checked before the copy because `out` holds exactly 32 bytes. On failure `out` is
// left untouched.
bool Decode32(const std::string& b64, std::array<uint8_t, 32>& out) {
  auto b = base::Base64Decode(b64);
  if (!b || b->size() != 32) return false;
  std::copy(b->begin(), b->end(), out.begin());
  return true;
}

// Holds only keys that `wg setconf` accepts. Address and MTU are not among them, so Start applies
// those with `ip`. Zero or empty settings are left out.
std::string NodeConf(const WgNodeSpec& spec) {
  std::ostringstream c;
  c << "[Interface]\nPrivateKey = " << spec.keys.private_b64 << "\n";
  if (spec.listen_port > 0) c << "ListenPort = " << spec.listen_port << "\n";
  if (spec.fwmark) c << "FwMark = " << spec.fwmark << "\n";
  for (const auto& p : spec.peers) {
    c << "\n[Peer]\nPublicKey = " << p.public_b64 << "\n";
    if (!p.preshared_b64.empty()) c << "PresharedKey = " << p.preshared_b64 << "\n";
    if (!p.endpoint.empty()) c << "Endpoint = " << p.endpoint << "\n";
    if (!p.allowed_ips.empty()) {
      c << "AllowedIPs = ";
      for (size_t i = 0; i < p.allowed_ips.size(); ++i) c << (i ? ", " : "") << p.allowed_ips[i];
      c << "\n";
    }
    if (p.persistent_keepalive > 0) c << "PersistentKeepalive = " << p.persistent_keepalive << "\n";
  }
  return c.str();
}

// The dump's peer lines: public key, preshared key, endpoint, allowed ips, latest
// handshake, rx, tx, keepalive.
base::Result<std::vector<std::string>> PeerDumpFields(const std::string& dump,
                                                      const std::string& peer) {
  std::istringstream in(dump);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // The dump's first line describes the interface itself, not a peer.
    if (first) {
      first = false;
      continue;
    }
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string field;
    while (std::getline(ls, field, '\t')) f.push_back(field);
    // Requiring eight fields lets the callers index up to 6 without a check of their own.
    if (f.size() >= 8 && f[0] == peer) return f;
  }
  return base::Fail("wggo: peer " + peer + " not in the dump");
}

}  // namespace

std::string WgKeyPair::PrivateHex() const { return Hex32(private_key); }
std::string WgKeyPair::PublicHex() const { return Hex32(public_key); }

std::string KeyB64ToHex(const std::string& b64) {
  std::array<uint8_t, 32> k{};
  if (!Decode32(b64, k)) return "";
  return Hex32(k);
}

base::Result<WgKeyPair> GenerateKeyPair() {
  WgKeyPair kp;
  auto priv = HostCommand({"wg", "genkey"});
  if (!priv) return std::unexpected(priv.error());
  // `wg pubkey` reads the private key from stdin, which also keeps it out of the argument list.
  auto pub = HostCommand({"wg", "pubkey"}, *priv + "\n");
  if (!pub) return std::unexpected(pub.error());
  kp.private_b64 = *priv;
  kp.public_b64 = *pub;
  // Decoding both checks the tool's output and fills the raw arrays, so the two forms in the pair
  // agree.
  if (!Decode32(kp.private_b64, kp.private_key) || !Decode32(kp.public_b64, kp.public_key)) {
    return base::Fail("wggo: malformed key from wg");
  }
  return kp;
}

base::Result<WireguardGoNode> WireguardGoNode::Start(const Netns& ns, const WgNodeSpec& spec) {
  WireguardGoNode n;
  n.ns_ = &ns;
  n.spec_ = spec;
  n.ifname_ = UniqueIfName("kwg");
  SpawnOptions opts;
  opts.ns = &ns;
  opts.log_path = "/tmp/" + ns.name() + "-" + n.ifname_ + ".log";
  // With -f wireguard-go stays in the foreground, so the spawned pid is the one that serves the
  // interface.
  auto proc = Process::Spawn({"wireguard-go", "-f", n.ifname_}, opts);
  if (!proc) return std::unexpected(proc.error());
  n.proc_ = std::move(*proc);
  std::string sock = "/var/run/wireguard/" + n.ifname_ + ".sock";
  // The wait also ends when the process dies, so a failed start is reported at once and not after
  // ten seconds. The second Running() check tells that apart from a socket that appeared.
  if (!WaitFor([&] { return ::access(sock.c_str(), F_OK) == 0 || !n.proc_.Running(); },
               std::chrono::seconds(10)) ||
      !n.proc_.Running()) {
    return base::Fail("wggo: wireguard-go did not start: " + n.proc_.Log());
  }
  if (auto st = n.SetConf(NodeConf(spec)); !st) return std::unexpected(st.error());
  if (spec.mtu > 0) {
    if (auto r = ns.Ip({"link", "set", n.ifname_, "mtu", std::to_string(spec.mtu)}); !r) {
      return std::unexpected(r.error());
    }
  }
  if (!spec.tunnel_addr.empty()) {
    if (auto r = ns.Ip({"addr", "add", spec.tunnel_addr, "dev", n.ifname_}); !r)
      return std::unexpected(r.error());
  }
  // The link comes up last, with keys, peers, MTU and address already in place.
  if (auto r = ns.Ip({"link", "set", n.ifname_, "up"}); !r) return std::unexpected(r.error());
  return n;
}

WireguardGoNode::~WireguardGoNode() { Stop(); }

// Deletes the log file too, so read it before this call. The destructor runs this again after an
// explicit Stop.
void WireguardGoNode::Stop() {
  proc_.Stop();
  if (!proc_.log_path().empty()) ::unlink(proc_.log_path().c_str());
}

base::Status WireguardGoNode::Set(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"wg", "set", ifname_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = ns_->Exec(argv);
  if (!r) return std::unexpected(r.error());
  return {};
}

// setconf replaces the whole configuration, while Set changes only what it names. The text goes in
// through stdin, so no file with the private key is written.
base::Status WireguardGoNode::SetConf(const std::string& conf) {
  auto r = ns_->Exec({"wg", "setconf", ifname_, "/dev/stdin"}, conf);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::string> WireguardGoNode::Dump() const {
  return ns_->Exec({"wg", "show", ifname_, "dump"});
}

base::Result<int64_t> WireguardGoNode::LatestHandshake(const std::string& peer_b64) const {
  auto d = Dump();
  if (!d) return std::unexpected(d.error());
  auto f = PeerDumpFields(*d, peer_b64);
  if (!f) return std::unexpected(f.error());
  return std::stoll((*f)[4]);
}

base::Result<std::string> WireguardGoNode::PeerEndpoint(const std::string& peer_b64) const {
  auto d = Dump();
  if (!d) return std::unexpected(d.error());
  auto f = PeerDumpFields(*d, peer_b64);
  if (!f) return std::unexpected(f.error());
  return (*f)[2];
}

base::Result<std::pair<uint64_t, uint64_t>> WireguardGoNode::Transfer(
    const std::string& peer_b64) const {
  auto d = Dump();
  if (!d) return std::unexpected(d.error());
  auto f = PeerDumpFields(*d, peer_b64);
  if (!f) return std::unexpected(f.error());
  // Field 5 is received and field 6 sent, both as this node counts them.
  return std::make_pair(std::stoull((*f)[5]), std::stoull((*f)[6]));
}

}  // namespace kelbo::netns_testing
