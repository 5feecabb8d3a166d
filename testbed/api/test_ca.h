// A throwaway certificate authority and a server certificate signed by it, made in memory
// at start, so that a client can be handed the CA and verify the double like a real service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"

struct x509_st;
struct evp_pkey_st;

namespace kelbo::testbed {

class TestCa {
 public:
  // `hosts`: the names the server certificate covers; IPv4/IPv6 literals become IP entries,
  // anything else a DNS entry.
  static base::Result<TestCa> Make(const std::vector<std::string>& hosts);

  const std::string& CaPem() const { return ca_pem_; }
  const std::string& CertPem() const { return cert_pem_; }
  base::Bytes CertDer() const;
  // The server certificate's private key, PKCS#8 PEM, for a server in another process.
  std::string KeyPem() const;
  // Borrowed; they live as long as this object.
  x509_st* Cert() const { return cert_.get(); }
  evp_pkey_st* Key() const { return key_.get(); }

 private:
  TestCa() = default;
  std::string ca_pem_;
  std::string cert_pem_;
  std::shared_ptr<x509_st> cert_;
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace kelbo::testbed
