// A whole local VPN service in network namespaces, for the daemon's end-to-end tests and the
// demo. Nothing of it touches the host's own network:
//
//   client ns  eth0 198.51.100.2/24, default via 198.51.100.1   ("the user's machine")
//        |
//   internet ns  c0 198.51.100.1/24, br0 192.0.2.1/24, on lo: 203.0.113.10 (API double, 443),
//        |       203.0.113.80 (test page, 80), 203.0.113.53 (a public resolver, 53)
//   node nss (on br0)  eth0 192.0.2.1x/24: wireguard-go on 51820 (also reached on 4500),
//        tunnel address 100.64.0.1/10 with a resolver on 100.64.0.1:53, NAT of tunnel traffic
//        to the internet, the TLS WebSocket bridge on 443; the two-hop pair's entry node
//        forwards its pair port to the exit node's 51820.
//
// The API double serves a catalog sealed with the keys of the configuration (so a daemon built
// with the matching kit trusts it); every access grant it answers adds the device's tunnel key,
// with the granted address as allowed IP, to every node before the answer goes out, and a
// release or a replaced grant removes it. The bridges take only tokens of grants in force.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "testbed/api/api_double.h"
#include "testbed/service/ns_services.h"
#include "testbed/service/testbed_config.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"

namespace kelbo::testbed {

inline constexpr const char* kClientAddress = "198.51.100.2";
inline constexpr const char* kClientGateway = "198.51.100.1";
inline constexpr const char* kClientUplink = "eth0";
inline constexpr const char* kPageAddress = "203.0.113.80";
inline constexpr const char* kNodeTunnelAddress = "100.64.0.1";  // each node's resolver too
inline constexpr int kNodeWgPort = 51820;
inline constexpr int kNodeAltPort = 4500;  // a second UDP entry point, redirected to 51820
inline constexpr int kNodeTlsPort = 443;
inline constexpr int kPairPort = 51821;  // the two-hop pair's port on its entry node

struct TestbedNodeSpec {
  std::string id;
  std::string country;
  std::string city;
  std::string address;  // on the node LAN
};

struct TestbedPairSpec {
  std::string entry;
  std::string exit;
};

// The default service: DE with two nodes, NL and US with one each, and the pair NL -> US.
std::vector<TestbedNodeSpec> DefaultNodes();
std::vector<TestbedPairSpec> DefaultPairs();

struct TestbedOptions {
  TestbedConfig config;  // the keys and names; LoadTestbedConfig(DefaultConfigPath()) usually
  std::vector<TestbedNodeSpec> nodes = DefaultNodes();
  std::vector<TestbedPairSpec> pairs = DefaultPairs();
  // Where the CA bundle and the info file are written; empty: a fresh directory under /tmp,
  // removed with the testbed.
  std::string work_dir;
};

// What the catalog says of a node, and where it runs.
struct TestbedNode {
  std::string id;
  std::string country;
  std::string city;
  std::string address;
  std::string public_key;  // WireGuard, standard Base64
  std::string tls_pin;     // SHA-256 of the bridge's certificate, hex
  std::string netns;       // the node namespace's name
  std::string wg_ifname;   // wireguard-go's interface in it
};

class Testbed {
 public:
  // Builds everything, or removes what it built and fails. Needs root (netns_testing::Available()).
  static base::Result<std::unique_ptr<Testbed>> Start(TestbedOptions options);
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Stops every process and thread and removes every namespace; idempotent.
  void Stop();

  const netns_testing::Netns& ClientNs() const;
  const std::string& ClientNsName() const;
  const netns_testing::Netns& InternetNs() const;
  // The node's namespace; nullptr for an unknown id.
  const netns_testing::Netns* NodeNs(const std::string& id) const;

  ApiDouble& Api();
  // Serves a newer catalog in which these nodes are tagged "leave" (being retired), so that a
  // session on one of them moves to another node of its country.
  base::Status RetireNodes(const std::vector<std::string>& node_ids);
  const TestbedConfig& Config() const;
  std::string ApiBase() const;  // the kit's API base address

  // Upper-case ISO codes of the catalog's countries, sorted.
  std::vector<std::string> Countries() const;
  const std::vector<TestbedNode>& Nodes() const;
  const TestbedNode* FindNode(const std::string& id) const;
  const std::vector<TestbedPairSpec>& Pairs() const;

  // "http://203.0.113.80/", and the page's name that every resolver of the testbed answers.
  std::string PageUrl() const;
  const std::string& PageName() const;
  std::vector<PageHit> PageHits() const;
  // Queries that reached the node's in-tunnel resolver (-1 for an unknown id).
  int ResolverQueries(const std::string& node_id) const;

  // The host's CA bundle followed by the API double's CA: bind it over the system bundle in
  // the daemon's mount namespace, since the daemon trusts the system's authorities.
  const std::string& CaBundlePath() const;
  // The test CA alone, and the server certificate and its key (PEM files in the work
  // directory; the key readable by root only) that every TLS service of the testbed presents.
  std::string CaPath() const;
  std::string ServerCertPath() const;
  std::string ServerKeyPath() const;
  const std::string& WorkDir() const;

  // The mounts the daemon runs under: `paths` (resolv.conf, /var/lib/kelbo, /var/log/kelbo,
  // /run/kelbo), the CA bundle, and resolvectl and resolvconf hidden (a host's resolver
  // service must never hear of the namespace's kelbo0), so DNS goes through the private
  // /etc/resolv.conf. The private resolv.conf is reset to the public resolver.
  base::Result<netns_testing::MountPlan> DaemonMounts(
      const netns_testing::PrivateDaemonPaths& paths) const;

  // A summary for people and scripts: namespaces, addresses, nodes, countries, paths.
  std::string InfoJson() const;

  struct Impl;

 private:
  explicit Testbed(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbo::testbed
