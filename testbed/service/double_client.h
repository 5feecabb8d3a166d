// A small HTTPS client of the API double that runs its requests inside a namespace: what a
// test needs to register a device and get a grant without the daemon.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"
#include "testbed/api/ed25519.h"
#include "tests/netns/netns.h"

namespace kelbo::testbed {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class DoubleClient {
 public:
  // `ca_pem`: the only authority the client trusts. `mark`: the firewall mark of its
  // sockets (0: none); the daemon's 30320 lets a request bypass a tunnel, as the daemon's own
  // requests do, so that a release still gets its answer after the node dropped the peer.
  DoubleClient(const netns_testing::Netns& ns, std::string base_url, std::string ca_pem,
               uint32_t mark = 0);

  base::Result<HttpAnswer> Get(const std::string& path) const;
  base::Result<HttpAnswer> Post(const std::string& path, const std::string& body,
                                const std::map<std::string, std::string>& headers) const;

  // Registers a fresh device key with the tenant key's seed; keeps the device id.
  base::Status Register(const base::Bytes& tenant_seed);
  // Asks for access for `tunnel_public_b64`; the grant's JSON.
  base::Result<base::Json> Access(const std::string& tunnel_public_b64);
  base::Status Release(const std::string& tunnel_public_b64);
  const std::string& DeviceId() const { return device_id_; }

 private:
  base::Result<HttpAnswer> Request(bool post, const std::string& path, const std::string& body,
                                   const std::map<std::string, std::string>& headers) const;
  base::Result<HttpAnswer> SignedPost(const std::string& path, const std::string& body);

  const netns_testing::Netns* ns_;
  std::string base_;
  std::string ca_;
  uint32_t mark_ = 0;
  std::optional<Ed25519Key> device_key_;
  std::string device_id_;
  uint64_t counter_ = 0;
};

}  // namespace kelbo::testbed
