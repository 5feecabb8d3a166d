/*
 * Makes a throwaway certificate authority and one server certificate signed by it, for TLS on the
 * given hosts. Make does the work in a fixed order: keys, CA certificate, server certificate, then
 * PEM text and shared handles. The helpers build unsigned certificates and add extensions, while
 * issuer names and signatures are set in Make. The CA's private key is freed when Make returns, so
 * each call creates a new CA that signs nothing further.
 */
#include "testbed/api/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kelbo-engine/base/random.h"

namespace kelbo::testbed {

namespace {

// Certificates are checked against the real wall clock by TLS, whatever clock the double's
// API runs on, so their validity brackets the real now generously.
constexpr long kNotBeforeSlackSec = 24L * 3600;
constexpr long kValiditySec = 30L * 24 * 3600;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Sixteen bytes hold the longer of the two results, an IPv6 address.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Adds one extension from its text form. The context names the issuer and the subject because
// "hash" and "keyid:always" are computed from those certificates. X509_add_ext stores a copy, so
// ext is freed here whether or not adding worked.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns a certificate that still lacks issuer, extensions and signature; the caller adds them in
// that order.
base::Result<X509Ptr> NewCert(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail("test ca: X509_new failed");
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // Random serials so that two runs never present the same issuer and serial pair.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
                          base::RandomU64() & 0x7fffffffffffffffULL);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kNotBeforeSlackSec);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySec);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Kelbo test bed"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

base::Result<TestCa> TestCa::Make(const std::vector<std::string>& hosts) {
  PkeyPtr ca_key(EVP_EC_gen("P-256"));
  PkeyPtr leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return base::Fail("test ca: key generation failed");

  auto ca = NewCert(ca_key.get(), "Kelbo test CA");
  if (!ca) return std::unexpected(ca.error());
  // The CA names itself as issuer and is signed with its own key, which makes it self-signed.
  X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
  // The key identifier hashes the public key that NewCert has set. It must be on the CA before the
  // server certificate asks for "keyid:always", which reads it from there.
  if (!AddExt(ca->get(), ca->get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca->get(), ca->get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca->get(), ca->get(), NID_subject_key_identifier, "hash")) {
    return base::Fail("test ca: CA extensions refused");
  }
  // Signing comes last because the signature covers names, dates and extensions; a later change
  // would invalidate it.
  if (X509_sign(ca->get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::Fail("test ca: CA not signed");
  }

  auto leaf = NewCert(leaf_key.get(), hosts.empty() ? "localhost" : hosts.front());
  if (!leaf) return std::unexpected(leaf.error());
  X509_set_issuer_name(leaf->get(), X509_get_subject_name(ca->get()));
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIpLiteral(h) ? "IP:" : "DNS:") + h;
  }
  if (san.empty() || !AddExt(leaf->get(), ca->get(), NID_subject_alt_name, san) ||
      !AddExt(leaf->get(), ca->get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(leaf->get(), ca->get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(leaf->get(), ca->get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(leaf->get(), ca->get(), NID_authority_key_identifier, "keyid:always")) {
    return base::Fail("test ca: server certificate extensions refused");
  }
  if (X509_sign(leaf->get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::Fail("test ca: server certificate not signed");
  }

  TestCa out;
  out.ca_pem_ = ToPem(ca->get());
  out.cert_pem_ = ToPem(leaf->get());
  if (out.ca_pem_.empty() || out.cert_pem_.empty())
    return base::Fail("test ca: PEM encoding failed");
  // Ownership moves only after the PEM text exists, since release leaves leaf empty. Copies of a
  // TestCa then share one certificate and key.
  out.cert_ = std::shared_ptr<X509>(leaf->release(), X509Free{});
  out.key_ = std::shared_ptr<EVP_PKEY>(leaf_key.release(), PkeyFree{});
  return out;
}

// Gives the server's private key as unencrypted PEM, or empty text on failure. The string copies
// the data because the BIO owns that memory and frees it on return.
std::string TestCa::KeyPem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Bytes TestCa::CertDer() const {
  // The first call only measures. The second writes and moves its pointer past the end, so it gets
  // the separate p.
  int n = i2d_X509(cert_.get(), nullptr);
  if (n <= 0) return {};
  base::Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert_.get(), &p);
  return der;
}

}  // namespace kelbo::testbed
