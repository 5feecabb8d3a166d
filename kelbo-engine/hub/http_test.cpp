// The HTTP/1.1 client against a raw TLS server on loopback that answers scripted bytes: the
// body framings, the cap, interim heads, broken answers and certificate checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "kelbo-engine/hub/http.h"

namespace kelbo::hub {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for "localhost" and 127.0.0.1.
struct Identity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};
  std::string pem;

  // The certificate signs itself and is marked as an authority, so its PEM text can serve both as
  // what the server presents and as the client's only trusted root.
  Identity() {
    X509* x = cert.get();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago to an hour ahead, so a small clock step during a run does not make it
    // expire.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // The client's name check needs the DNS entry for "localhost" and the IP entry for an address
    // literal.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      // X509_add_ext stores a copy, so this one is still ours to free.
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(x, key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), x);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    const long n = BIO_get_mem_data(out.get(), &data);
    pem.assign(data, static_cast<size_t>(n));
  }
};

// Accepts one connection, reads the request and writes `answer`; with `hold` it then waits
// for the client to close first.
class OneShotServer {
 public:
  // The port is left at zero for the kernel to choose, and getsockname reads it back. Listening
  // starts before the thread does, so a client can connect as soon as the constructor returns.
  OneShotServer(const Identity& id, std::string answer, bool hold = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, id.cert.get());
    SSL_CTX_use_PrivateKey(c, id.key.get());
    // The thread takes over the TLS context and frees it when the exchange is done.
    thread_ = std::thread([this, c, answer = std::move(answer), hold] {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      SSL* s = SSL_new(c);
      SSL_set_fd(s, conn);
      if (SSL_accept(s) == 1) {
        char buf[4096];
        // The total request length is unknown until the blank line arrives. From then on it is the
        // head, the four bytes of the blank line and the announced body.
        size_t want = std::string::npos;
        while (want == std::string::npos || request_.size() < want) {
          const int n = SSL_read(s, buf, sizeof buf);
          if (n <= 0) break;
          request_.append(buf, static_cast<size_t>(n));
          const auto end = request_.find("\r\n\r\n");
          if (end != std::string::npos && want == std::string::npos) {
            // The comparison with the head's end ignores a match inside the body and also covers
            // "not found", which is the largest value. The 16 skips the header name, colon and
            // space.
            const auto cl = request_.find("Content-Length: ");
            want = end + 4 + (cl < end ? std::stoul(request_.substr(cl + 16)) : 0);
          }
        }
        SSL_write(s, answer.data(), static_cast<int>(answer.size()));
        // Reading until the client leaves keeps the connection open, so the client meets silence
        // and not an end of stream.
        if (hold) {
          while (SSL_read(s, buf, sizeof buf) > 0) {
          }
        } else {
          // Sends the TLS close notice, which marks a clean end for a body that runs until the
          // close.
          SSL_shutdown(s);
        }
      }
      SSL_free(s);
      SSL_CTX_free(c);
      ::close(conn);
    });
  }
  // A client must have connected by now, because the thread waits in accept without a time limit.
  ~OneShotServer() {
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  const std::string& request() {
    // Joining first means the thread has finished writing the request before it is read. The empty
    // thread put in its place keeps the destructor's join valid.
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

class HttpTest : public ::testing::Test {
 protected:
  base::Result<HttpResponse> Run(OneShotServer& srv, HttpOptions opts = {},
                                 const std::string& host = "localhost",
                                 const std::string& method = "GET") {
    if (opts.ca_pem.empty()) opts.ca_pem = id_.pem;
    const int port = srv.port();
    // The dial ignores the address it is given and goes to loopback, so the URL's host affects
    // only the Host header and the certificate check.
    opts.dial = [port](const base::Context& ctx, std::string_view, std::string_view) {
      return DialTCP(ctx, "127.0.0.1:" + std::to_string(port), 2000ms);
    };
    // The fragment and the line break in the header value are there on purpose:
    // RequestIsWellFormed checks that neither reaches the wire as written.
    HttpRequest req{method,
                    "https://" + host + ":" + std::to_string(port) + "/v1/x?q=1#frag",
                    {{"X-Test", "a\r\nInjected: b"}},
                    method == "GET" ? "" : "{\"k\":1}"};
    return Exchange(ctx_, req, std::chrono::steady_clock::now() + 5s, opts);
  }

  Identity id_;
  base::Context ctx_ = base::Context::Background();
};

// The chunked case joins pieces of 5, 1 and 5 bytes into "hello world", passing over a chunk
// extension and a trailer. The 304 has no length header and must still end with an empty body.
TEST_F(HttpTest, BodyFramings) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nx-a:  2 \r\n\r\nhello", 200,
       "hello"},
      {"chunked",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
       "1\r\n \r\n5\r\nworld\r\n0\r\nTrailer: x\r\n\r\n",
       201, "hello world"},
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"interim head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 304 Not Modified\r\nETag: e\r\n\r\n",
       304, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer srv(id_, c.answer);
    auto r = Run(srv);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // The header comes twice, in different case and with padding; the later value wins, trimmed to
    // "2".
    if (std::string(c.name) == "length") {
      EXPECT_EQ(r->Header("x-a"), "2");
    }
  }
}

TEST_F(HttpTest, RequestIsWellFormed) {
  OneShotServer srv(id_, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto r = Run(srv, {}, "localhost", "POST");
  ASSERT_TRUE(r) << r.error().message();
  const std::string& req = srv.request();
  EXPECT_EQ(req.rfind("POST /v1/x?q=1 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nHost: localhost:" + std::to_string(srv.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Length: 7\r\n"), std::string::npos);
  // CR and LF each become a space, hence the two spaces.
  EXPECT_NE(req.find("\r\nX-Test: a  Injected: b\r\n"), std::string::npos);  // no header split
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"k\":1}"));
}

// A body of 100 bytes under a cap of 10 is a success with the first 10 bytes, not an error.
TEST_F(HttpTest, CapCutsALongerBody) {
  OneShotServer srv(id_, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  HttpOptions o;
  o.max_body = 10;
  auto r = Run(srv, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, std::string(10, 'x'));
}

// The head parses in all three, and then the body fails: 5 bytes arrive of 50 promised, "zz" is no
// chunk size, and "1x" is no length.
TEST_F(HttpTest, BrokenBodiesAreBodyNotRead) {
  for (const char* answer :
       {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    OneShotServer srv(id_, answer);
    auto r = Run(srv);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is<BodyNotRead>()) << r.error().message();
  }
}

TEST_F(HttpTest, BrokenHeadsAndSilence) {
  {
    OneShotServer srv(id_, "SPDY/9 200 OK\r\n\r\n");
    auto r = Run(srv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "malformed answer status line");
    // No head was ever parsed, so the error must not claim that only the body was lost.
    EXPECT_FALSE(r.error().Is<BodyNotRead>());
  }
  {
    // An empty answer on a held connection sends no HTTP bytes, so the 200 ms header limit ends
    // the wait well before the 5 s deadline.
    OneShotServer srv(id_, "", /*hold=*/true);
    HttpOptions o;
    o.response_header = 200ms;
    auto r = Run(srv, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "timeout awaiting response headers");
  }
}

TEST_F(HttpTest, CertificateChecks) {
  {
    // The right certificate, but not for the name in the URL.
    OneShotServer srv(id_, "HTTP/1.1 200 OK\r\n\r\n");
    auto r = Run(srv, {}, "api.example.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("tls: certificate: ", 0), 0u) << r.error().message();
  }
  {
    // A certificate nobody trusted.
    Identity other;
    // Both certificates carry the same names, so only the missing trust can make this fail.
    OneShotServer srv(id_, "HTTP/1.1 200 OK\r\n\r\n");
    HttpOptions o;
    o.ca_pem = other.pem;
    auto r = Run(srv, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("tls: certificate: ", 0), 0u) << r.error().message();
  }
  {
    // An address literal is checked against the certificate's IP entries.
    OneShotServer srv(id_, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto r = Run(srv, {}, "127.0.0.1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
}

}  // namespace
}  // namespace kelbo::hub
