// The double over real HTTPS on loopback, driven by a plain client that signs in the test.
#include "testbed/api/api_double.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"
#include "testbed/api/request_auth.h"

namespace kelbo::testbed {
namespace {

using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads the first certificate in the PEM text into a new store. X509_STORE_add_cert takes its own
// reference, so the local one is freed here, and the memory BIO only points into pem, which
// outlives it. The store itself passes to the caller, which must hand it on or free it.
X509_STORE* StoreFromPem(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(store, cert);
  X509_free(cert);
  BIO_free(bio);
  return store;
}

// The client's side of one device: its signing key, its tunnel key and the counter it last used.
// The id is empty until Register gets a 200, so signed device requests make sense only after that.
struct TestDevice {
  Ed25519Key api = *Ed25519Key::Generate();
  // A fixed key, so two devices made this way hold the same tunnel key. A test that needs grants
  // for several devices at once must give them different keys, as a key held by another device is
  // answered with 409.
  std::string tunnel_key = base::Base64Encode(base::Bytes(32, 7));
  std::string id;
  uint64_t counter = 0;
};

// Gives the base64 text of 32 fresh random bytes, the form in which the tests pass public keys for
// nodes and tunnels. No private key goes with it.
std::string RandomKey32() {
  base::Bytes b(32);
  base::CryptoRandom().Fill(b);
  return base::Base64Encode(b);
}

// 100.64.0.0/10
bool InSharedAddressSpace(const std::string& ip) {
  // Only a dotted IPv4 literal parses; an empty string, a host name or an IPv6 address gives false
  // rather than an error.
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) & 0xffc00000u) == 0x64400000u;
}

// The client's reading of a counter regression: "последнего", white space, digits.
std::string LastCounterIn(const std::string& detail) {
  const std::string word = "последнего";
  size_t at = detail.find(word);
  if (at == std::string::npos) return {};
  // Offsets count bytes, not letters, so word.size() steps over the whole UTF-8 word. From
  // "последнего 57" the result is "57"; with no white space after the word, or no digits after the
  // white space, it is empty.
  size_t i = at + word.size(), start = i;
  while (i < detail.size() && std::isspace(static_cast<unsigned char>(detail[i]))) i++;
  if (i == start) return {};
  size_t digits = i;
  while (i < detail.size() && std::isdigit(static_cast<unsigned char>(detail[i]))) i++;
  return detail.substr(digits, i - digits);
}

// Gives each test its own double, a clock shared with it, and helpers that play the client.
// Register and Post both go through Signed, which builds the headers and sends over a new
// connection; Register signs as the tenant and Post as the device. A test that wants a request to
// be wrong in one respect calls Signed itself.
class ApiDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = ApiDouble::Start({.network_id = "net-test", .clock = &clock_});
    ASSERT_TRUE(d) << d.error().message();
    dbl_ = std::move(*d);
    // The clients trust the double's CA from a file: without a path of its own, httplib also
    // loads the system's whole CA bundle on every connection, which under the sanitizers with
    // eight clients at once outlasts the double's wait for the handshake.
    char path[] = "/tmp/api-double-ca-XXXXXX";
    // mkstemp replaces the X characters in place, which is why path is a writable array and not a
    // pointer to a literal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string pem = dbl_->CaPem();
    ASSERT_EQ(write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    close(fd);
    // Set last, so a non-empty caFile_ means that the whole certificate was written.
    caFile_ = path;
  }

  void TearDown() override {
    // The name is still empty when SetUp stopped before the file was complete.
    if (!caFile_.empty()) unlink(caFile_.c_str());
  }

  // The test's time in whole seconds, read from the clock the double also uses. That allows exact
  // comparisons with the grant times and the Date header. It leaves out any SetClockOffset, so
  // tests that shift the service add the offset themselves.
  int64_t Now() const {
    return std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  }

  // Generous waits: under the sanitizers on a busy machine eight handshakes at once take time.
  std::unique_ptr<httplib::SSLClient> Client(milliseconds read_timeout = milliseconds(15000)) {
    // The port is read from dbl_ at each call, so a client made after dbl_ is swapped or resumed
    // goes to the double that is there now.
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", dbl_->Port());
    cli->set_ca_cert_path(caFile_);
    cli->enable_server_certificate_verification(true);
    cli->set_connection_timeout(seconds(10));
    cli->set_read_timeout(read_timeout);
    return cli;
  }

  // Uses a new client, and so a new TLS connection, for each request. A transport failure gives a
  // false Result without a response; check it before using the arrow operator.
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    return Client()->Get(path.c_str(), headers);
  }

  // Key, device name, time, counter and nonce are separate arguments so that a test can combine
  // ones that do not belong together. The default nonce is evaluated at each call, so two calls do
  // not share one unless the test passes it.
  httplib::Result Signed(const Ed25519Key& key, const std::string& device, const std::string& path,
                         const std::string& body, int64_t ts, uint64_t counter,
                         const std::string& nonce = NewNonce()) {
    httplib::Headers h;
    for (const auto& [k, v] : SignedHeaders(key, device, path, body, ts, counter, nonce)) {
      h.emplace(k, v);
    }
    return Client()->Post(path.c_str(), h, body, "application/json");
  }

  // Rebuilt from the double's seed at each call, so it matches whichever double dbl_ holds.
  Ed25519Key Tenant() const { return *Ed25519Key::FromSeed(dbl_->TenantSeed()); }

  // An empty account is sent as JSON null, which asks the service to choose a code; a non-empty
  // one is sent as it is and comes back in the answer.
  static std::string RegisterBody(const TestDevice& d, const std::string& account = "") {
    Json b{{"account_code", account.empty() ? Json(nullptr) : Json(account)},
           {"device",
            {{"api_public_key", d.api.PublicKeyBase64()},
             {"app_version", "1.0.0"},
             {"device_check", nullptr},
             {"os_version", "Debian 12"},
             {"platform", "linux"}}}};
    return base::Dump(b);
  }

  httplib::Result Register(TestDevice& d, const std::string& account = "") {
    // Registration is signed by the tenant key under the fixed tenant device name, since the
    // device has no id yet. Its counter stays 0 even when repeated, and d.counter is not touched.
    auto r = Signed(Tenant(), kTenantDevice, "/v1/register", RegisterBody(d, account), Now(), 0);
    // The id changes only on a 200, so after a refusal the device keeps the one it had.
    if (r && r->status == 200) d.id = base::ParseJson(r->body)->value("device_id", "");
    return r;
  }

  // A device-signed POST with the device's next counter.
  httplib::Result Post(TestDevice& d, Endpoint ep, const std::string& body, int64_t ts_shift = 0) {
    // The counter goes up before sending and is not taken back on a refusal or a lost answer, so
    // the accepted counters may have gaps. ts_shift moves only the signed time, in seconds.
    return Signed(d.api, d.id, EndpointPath(ep), body, Now() + ts_shift, ++d.counter);
  }
  // Serves for release as well as access, since both requests name the tunnel key.
  std::string AccessBody(const TestDevice& d) {
    return base::Dump(Json{{"tunnel_public_key", d.tunnel_key}});
  }

  // r must hold a response. A body that does not parse becomes JSON null, so comparing one of its
  // fields fails the expectation instead of reading an empty optional.
  static Json Body(const httplib::Result& r) { return base::ParseJson(r->body).value_or(Json()); }

  // Declared before dbl_, because the double keeps a pointer to it: members are destroyed in
  // reverse order, so the double goes first.
  base::FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<ApiDouble> dbl_;
  std::string caFile_;
};

// ---- catalog ----

TEST_F(ApiDoubleTest, BootstrapServesTheSealedCatalogWithETagRevalidation) {
  CatalogSpec spec;
  spec.version = 42;
  spec.nodes.push_back(NodeSpec{.id = "de-1",
                                .public_key = RandomKey32(),
                                .country_iso = "DE",
                                .city = "Berlin",
                                .entry_points = {{.address = "203.0.113.10", .port = 51820}}});
  ASSERT_TRUE(dbl_->SetCatalog(spec));

  auto r = Get("/v1/bootstrap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Date"), HttpDate(Now()));
  std::string etag = r->get_header_value("ETag");
  EXPECT_EQ(etag, dbl_->ETag());
  EXPECT_EQ(r->body, dbl_->Envelope());

  // The envelope opens with the published roots: attested key, then payload signature.
  Json env = Body(r);
  // Trust runs in two steps: the root signs a text binding the key to its id, scope and validity,
  // and that key signs the payload. Both signatures must hold, or the payload proves nothing about
  // the root.
  Json key = env["keys"][0];
  std::string att = AttestationText(key["key_id"], key["public_key"], key["scope"]["artifact"],
                                    key["scope"]["network_id"], key["valid_from"], key["valid_to"]);
  EXPECT_TRUE(Ed25519Verify(*base::Base64Decode(dbl_->TrustRootsBase64()[0]), base::AsBytes(att),
                            *base::Base64Decode(key["root_sig"].get<std::string>())));
  EXPECT_EQ(key["scope"]["network_id"], "net-test");
  EXPECT_LE(key["valid_from"].get<int64_t>(), Now());
  EXPECT_GT(key["valid_to"].get<int64_t>(), Now());
  // The signature covers the decoded bytes exactly as sent. They are therefore verified before
  // parsing and never written out again from the parsed document, which could change spacing or
  // key order.
  std::string payload = base::ToString(*base::Base64Decode(env["payload"].get<std::string>()));
  EXPECT_TRUE(Ed25519Verify(*base::Base64Decode(key["public_key"].get<std::string>()),
                            base::AsBytes(payload),
                            *base::Base64Decode(env["sigs"][0]["sig"].get<std::string>())));
  Json doc = *base::ParseJson(payload);
  EXPECT_EQ(doc["version"], 42);
  EXPECT_EQ(doc["network_id"], "net-test");
  EXPECT_EQ(doc["api"]["base_urls"], Json::array({dbl_->BaseUrl()}));
  EXPECT_EQ(doc["nodes"][0]["id"], "de-1");

  auto same = Get("/v1/bootstrap", {{"If-None-Match", etag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_TRUE(same->body.empty());
  EXPECT_EQ(same->get_header_value("ETag"), etag);

  auto other = Get("/v1/bootstrap", {{"If-None-Match", "\"stale\""}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  // A new version changes the sealed bytes and with them the ETag, so the tag that earned a 304
  // above now gets a full answer.
  spec.version = 43;
  ASSERT_TRUE(dbl_->SetCatalog(spec));
  auto changed = Get("/v1/bootstrap", {{"If-None-Match", etag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), etag);
  // Four requests: the first fetch, the matching tag, the stale tag and the fetch after the
  // change. The log is in order of arrival, so index 1 is the one with the matching tag.
  EXPECT_EQ(dbl_->RequestCount(Endpoint::kBootstrap), 4u);
  EXPECT_EQ(dbl_->Requests()[1].if_none_match, etag);
}

TEST_F(ApiDoubleTest, HandMadeEnvelopeIsServedAsIs) {
  // Goes around the sealer: nothing here is signed or checked, yet the double still gives the text
  // an ETag.
  dbl_->SetEnvelope("{\"fmt\":\"sealed/0\"}");
  auto r = Get("/v1/bootstrap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"fmt\":\"sealed/0\"}");
  EXPECT_EQ(r->get_header_value("ETag"), dbl_->ETag());
}

TEST_F(ApiDoubleTest, UnknownPathIsAJsonNotFound) {
  auto r = Get("/v1/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(Body(r)["error"], "A_NOT_FOUND");
}

// ---- registration, access, release, telemetry ----

TEST_F(ApiDoubleTest, RegisterAccessReleaseAndTelemetryKeepTheirState) {
  TestDevice d;
  auto reg = Register(d, "ACCT-1");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  ASSERT_FALSE(d.id.empty());
  EXPECT_EQ(Body(reg)["account_code"], "ACCT-1");
  auto dev = dbl_->FindDevice(d.id);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->api_public_key, d.api.PublicKeyBase64());
  EXPECT_EQ(dev->platform, "linux");
  EXPECT_EQ(dev->os_version, "Debian 12");

  auto acc = Post(d, Endpoint::kAccess, AccessBody(d));
  ASSERT_TRUE(acc);
  ASSERT_EQ(acc->status, 200) << acc->body;
  Json g = Body(acc);
  EXPECT_TRUE(InSharedAddressSpace(g["tunnel_ip"])) << g["tunnel_ip"];
  EXPECT_EQ(g["tunnel_public_key"], d.tunnel_key);
  EXPECT_EQ(g["dns"], Json::array({"100.64.0.1"}));
  EXPECT_EQ(g["expires_at"], Now() + 24 * 3600);
  EXPECT_EQ(g["ready_deadline"], Now() + 30);
  EXPECT_FALSE(g["tls"]["token"].get<std::string>().empty());
  ASSERT_EQ(dbl_->ActiveGrants().size(), 1u);
  EXPECT_EQ(dbl_->ActiveGrants()[0].tls_token, g["tls"]["token"]);
  // The registration carried counter 0 under the tenant's name, so this access, with counter 1, is
  // the first one counted for the device.
  EXPECT_EQ(dbl_->FindDevice(d.id)->last_counter, 1u);

  // A second grant keeps the address and replaces the first.
  dbl_->SetGrantSettings({.dns = {"100.64.0.1", "100.64.0.53"}, .tls_token = false});
  auto again = Post(d, Endpoint::kAccess, AccessBody(d));
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(Body(again)["tunnel_ip"], g["tunnel_ip"]);
  EXPECT_FALSE(Body(again).contains("tls"));
  EXPECT_EQ(Body(again)["dns"].size(), 2u);
  // Grants keeps the history, with replaced and released ones marked, while ActiveGrants holds
  // just those in force. Hence two entries here although one is active.
  ASSERT_EQ(dbl_->Grants().size(), 2u);
  EXPECT_TRUE(dbl_->Grants()[0].replaced);

  auto rel = Post(d, Endpoint::kRelease, AccessBody(d));
  ASSERT_EQ(rel->status, 200);
  EXPECT_EQ(Body(rel)["released"], true);
  EXPECT_TRUE(dbl_->ActiveGrants().empty());
  EXPECT_TRUE(dbl_->Grants()[1].released);

  // Three lines, of which the last has no line_id. Two are accepted, while the batch record below
  // still counts all three as received.
  std::string batch1 = R"({"batch_id":"b-1","lines":[{"kind":"log","line_id":"l-1"},)"
                       R"({"kind":"log","line_id":"l-2"},{"kind":"log"}]})";
  auto t1 = Post(d, Endpoint::kTelemetry, batch1);
  ASSERT_EQ(t1->status, 200);
  EXPECT_EQ(Body(t1)["accepted"], 2);
  auto t2 = Post(d, Endpoint::kTelemetry,
                 R"({"batch_id":"b-2","lines":[{"kind":"log","line_id":"l-2"},)"
                 R"({"kind":"mem","line_id":"l-3"}]})");
  // The line l-2 came with the first batch and is not stored again, even under another batch id,
  // so only l-3 is new. The stored total is 2 + 1 = 3.
  EXPECT_EQ(Body(t2)["accepted"], 1);
  auto lines = dbl_->TelemetryLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].line_id, "l-3");
  EXPECT_EQ(lines[2].batch_id, "b-2");
  EXPECT_EQ(lines[2].device_id, d.id);
  EXPECT_EQ(lines[2].json, R"({"kind":"mem","line_id":"l-3"})");
  ASSERT_EQ(dbl_->TelemetryBatches().size(), 2u);
  EXPECT_EQ(dbl_->TelemetryBatches()[0].lines, 3u);
}

// The hook sees the grants in force before the device hears its answer, and nothing for a
// refused request.
TEST_F(ApiDoubleTest, GrantHookFollowsAccessAndRelease) {
  std::vector<std::vector<Grant>> seen;
  // The hook runs on the double's side while a request is being answered. Each call finishes
  // before the answer is sent, so seen can be read as soon as Post returns.
  dbl_->SetGrantHook([&](const std::vector<Grant>& active) { seen.push_back(active); });
  ASSERT_EQ(seen.size(), 1u) << "the hook is told the grants at once";
  EXPECT_TRUE(seen[0].empty());
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  EXPECT_EQ(seen.size(), 1u) << "a registration grants nothing";
  ASSERT_EQ(Post(d, Endpoint::kAccess, AccessBody(d))->status, 200);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_EQ(seen[1][0].tunnel_public_key, d.tunnel_key);
  EXPECT_EQ(seen[1][0].tunnel_ip, dbl_->FindDevice(d.id)->tunnel_ip);
  d.tunnel_key = RandomKey32();
  ASSERT_EQ(Post(d, Endpoint::kAccess, AccessBody(d))->status, 200);
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen[2].size(), 1u) << "the replaced grant is no longer in force";
  EXPECT_EQ(seen[2][0].tunnel_public_key, d.tunnel_key);
  // This body is refused before any grant changes, so the hook is not called and the count stays
  // at three.
  ASSERT_EQ(Post(d, Endpoint::kAccess, "{}")->status, 400);
  EXPECT_EQ(seen.size(), 3u);
  ASSERT_EQ(Post(d, Endpoint::kRelease, AccessBody(d))->status, 200);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[3].empty());
  // The hook refers to the local seen, while the double lives on until the fixture is torn down,
  // so it is detached before seen goes away.
  dbl_->SetGrantHook(nullptr);
}

TEST_F(ApiDoubleTest, RegisteringTheSameKeyAgainGivesTheSameDevice) {
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  std::string first = d.id;
  // Registered without an account, so this code was chosen by the service. The second registration
  // sends null again and must keep it rather than choose another.
  std::string account = dbl_->FindDevice(first)->account_code;
  EXPECT_FALSE(account.empty());
  ASSERT_EQ(Post(d, Endpoint::kAccess, AccessBody(d))->status, 200);
  ASSERT_EQ(Register(d)->status, 200);
  EXPECT_EQ(d.id, first);
  EXPECT_EQ(dbl_->FindDevice(first)->registrations, 2);
  EXPECT_EQ(dbl_->FindDevice(first)->account_code, account);
  // Registering again does not reset the counter. If it did, the signed counters used so far would
  // become acceptable once more.
  EXPECT_EQ(dbl_->FindDevice(first)->last_counter, 1u);
}

TEST_F(ApiDoubleTest, ForgottenDeviceIsAnsweredNotFoundAndMayRegisterAnew) {
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  std::string old = d.id;
  dbl_->ForgetDevice(old);
  // The request is signed correctly with the device's own key; the 404 comes solely from the id no
  // longer being known.
  auto r = Post(d, Endpoint::kAccess, AccessBody(d));
  ASSERT_EQ(r->status, 404);
  EXPECT_EQ(Body(r)["error"], kErrDeviceUnknown);
  ASSERT_EQ(Register(d)->status, 200);
  EXPECT_NE(d.id, old);
  // The device goes on with counter 2 although its new record starts afresh: a first counter need
  // not be 1, only higher than the last one accepted.
  EXPECT_EQ(Post(d, Endpoint::kAccess, AccessBody(d))->status, 200);
}

TEST_F(ApiDoubleTest, TunnelKeyHeldByAnotherDeviceIsAConflict) {
  TestDevice a, b;
  ASSERT_EQ(Register(a)->status, 200);
  ASSERT_EQ(Register(b)->status, 200);
  b.tunnel_key = a.tunnel_key;
  // The order matters: a must hold the grant before b asks for the same key, otherwise b would be
  // the one to get it.
  ASSERT_EQ(Post(a, Endpoint::kAccess, AccessBody(a))->status, 200);
  auto r = Post(b, Endpoint::kAccess, AccessBody(b));
  ASSERT_EQ(r->status, 409);
  EXPECT_EQ(Body(r)["error"], kErrTunnelKeyConflict);
}

TEST_F(ApiDoubleTest, MalformedBodiesAreBadRequests) {
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  struct Case {
    Endpoint ep;
    std::string body;
  } cases[] = {
      {Endpoint::kAccess, "{}"},
      {Endpoint::kAccess, R"({"tunnel_public_key":"c2hvcnQ="})"},
      {Endpoint::kRelease, "not json"},
      {Endpoint::kTelemetry, R"({"lines":[]})"},
      {Endpoint::kTelemetry, R"({"batch_id":"b-1","lines":{}})"},
  };
  for (const auto& c : cases) {
    // Each case goes out with a good signature, the current time and the next counter, so the 400
    // can come only from the body.
    auto r = Post(d, c.ep, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(Body(r)["error"], kErrBadRequest) << c.body;
  }
  // The tenant's signature is good, but the body has no device object to register.
  auto reg = Signed(Tenant(), kTenantDevice, "/v1/register", R"({"account_code":null})", Now(), 0);
  EXPECT_EQ(reg->status, 400);
}

// ---- request authentication ----

TEST_F(ApiDoubleTest, SignedRequestsAreCheckedLikeAStrictService) {
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  ASSERT_EQ(Post(d, Endpoint::kAccess, AccessBody(d))->status, 200);  // counter 1 accepted
  const std::string path = "/v1/access";
  const std::string body = AccessBody(d);
  // A well-formed key that belongs to no registered device, so its signatures parse but do not
  // match the one on record.
  Ed25519Key stranger = *Ed25519Key::Generate();
  // The newest entry in the log is the access just made, so this nonce is one the service has
  // already accepted.
  std::string used_nonce = dbl_->Requests().back().nonce;

  // Each request is built in a lambda, so its time and nonce are made when it is sent. Apart from
  // the first case they carry counter 5, above the accepted 1, so that a counter refusal cannot
  // hide the fault under test.
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
    const char* error;
  } cases[] = {
      {"counter equal to the last", [&] { return Signed(d.api, d.id, path, body, Now(), 1); }, 401,
       kErrCounterRegression},
      {"time 301 s ahead", [&] { return Signed(d.api, d.id, path, body, Now() + 301, 5); }, 401,
       kErrTimestamp},
      {"time 301 s behind", [&] { return Signed(d.api, d.id, path, body, Now() - 301, 5); }, 401,
       kErrTimestamp},
      {"another key", [&] { return Signed(stranger, d.id, path, body, Now(), 5); }, 401,
       kErrBadSignature},
      {"reused nonce", [&] { return Signed(d.api, d.id, path, body, Now(), 5, used_nonce); }, 401,
       kErrNonceReused},
      {"device-signed registration",
       [&] { return Signed(d.api, d.id, "/v1/register", RegisterBody(d), Now(), 5); }, 401,
       kErrAuthMalformed},
      {"tenant-signed access",
       [&] { return Signed(Tenant(), kTenantDevice, path, body, Now(), 5); }, 404,
       kErrDeviceUnknown},
      {"body changed after signing",
       [&] {
         // Signs body but sends it with one more space. The JSON means the same, so the refusal
         // shows that the signature covers the exact bytes.
         httplib::Headers h;
         for (const auto& [k, v] : SignedHeaders(d.api, d.id, path, body, Now(), 5, NewNonce())) {
           h.emplace(k, v);
         }
         return Client()->Post(path.c_str(), h, body + " ", "application/json");
       },
       401, kErrBadSignature},
      {"no signature header",
       [&] {
         httplib::Headers h{{kHeaderDevice, d.id},
                            {kHeaderTs, std::to_string(Now())},
                            {kHeaderNonce, NewNonce()},
                            {kHeaderCounter, "5"}};
         return Client()->Post(path.c_str(), h, body, "application/json");
       },
       401, kErrAuthMalformed},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.name;
  }
  // None of the refusals moved the counter; the window's edge itself is accepted.
  EXPECT_EQ(dbl_->FindDevice(d.id)->last_counter, 1u);
  // The window includes both edges: 300 s either way passes, while 301 s was refused above.
  // Counters 2 and 3 also show that the refused requests with counter 5 left no trace, as they
  // would otherwise be too low.
  EXPECT_EQ(Signed(d.api, d.id, path, body, Now() + 300, 2)->status, 200);
  EXPECT_EQ(Signed(d.api, d.id, path, body, Now() - 300, 3)->status, 200);
}

TEST_F(ApiDoubleTest, RefusalDetailsCarryWhatTheClientReadsFromThem) {
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  // Puts the service ahead of the client, as if the client had lost its state. The next Post sends
  // counter 1, which is not above 57.
  ASSERT_TRUE(dbl_->SetLastCounter(d.id, 57));
  auto r = Post(d, Endpoint::kAccess, AccessBody(d));  // counter 1
  ASSERT_EQ(r->status, 401);
  std::string detail = Body(r)["detail"];
  EXPECT_EQ(LastCounterIn(detail), "57") << detail;
  // Does what a client would do with the number it read: continue from 57, so that Post sends 58.
  d.counter = 57;
  EXPECT_EQ(Post(d, Endpoint::kAccess, AccessBody(d))->status, 200);  // counter 58

  // 1000 s is well outside the 300 s window, and counter 59 is high enough, so the time is the
  // only ground for refusal.
  auto skewed = Post(d, Endpoint::kAccess, AccessBody(d), 1000);
  ASSERT_EQ(skewed->status, 401);
  std::string time_detail = Body(skewed)["detail"];
  EXPECT_NE(time_detail.find("метк"), std::string::npos) << time_detail;
  // The client corrects its clock from this answer's Date.
  EXPECT_EQ(skewed->get_header_value("Date"), HttpDate(Now()));
  // Other refusals do not look like a time refusal.
  auto bad = Signed(*Ed25519Key::Generate(), d.id, "/v1/access", AccessBody(d), Now(), 100);
  // Counter 100 is above the last accepted one and the time is right, so this answer is about the
  // signature. A client that looks for these words must not find them here and wrongly change its
  // clock or counter.
  EXPECT_EQ(std::string(Body(bad)["detail"]).find("метк"), std::string::npos);
  EXPECT_EQ(std::string(Body(bad)["detail"]).find("последнего"), std::string::npos);
}

TEST_F(ApiDoubleTest, ServiceClockDecidesTheWindowAndTheDate) {
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  // The service is now an hour ahead of the test's clock, beyond the 300 s window, so a request
  // signed with plain Now() is too old for it.
  dbl_->SetClockOffset(seconds(3600));
  auto r = Post(d, Endpoint::kAccess, AccessBody(d));
  ASSERT_EQ(r->status, 401);
  EXPECT_EQ(Body(r)["error"], kErrTimestamp);
  EXPECT_EQ(r->get_header_value("Date"), HttpDate(Now() + 3600));
  EXPECT_EQ(Post(d, Endpoint::kAccess, AccessBody(d), 3600)->status, 200);

  clock_.Advance(seconds(7200));  // the injected clock moves the service with it
  // Now() has moved by 7200 s too, so the gap between the two is still the offset of 3600 s.
  EXPECT_EQ(dbl_->NowUnix(), Now() + 3600);
  EXPECT_EQ(Post(d, Endpoint::kAccess, AccessBody(d), 3600)->status, 200);
}

// ---- scripted faults ----

TEST_F(ApiDoubleTest, ScriptedAnswersReplaceTheServiceForTheirCount) {
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  Fault busy = Fault::Status(503, "A_BUSY", "later");
  busy.retry_after = "30";
  // Scripts for one endpoint queue up in the order given: two answers of 503, then one of 402,
  // then normal service.
  dbl_->Script(Endpoint::kAccess, busy, 2);
  dbl_->Script(Endpoint::kAccess, Fault::Status(402, "A_PAYMENT", "no plan"));

  for (int i = 0; i < 2; ++i) {
    auto r = Post(d, Endpoint::kAccess, AccessBody(d));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(Body(r), (Json{{"error", "A_BUSY"}, {"detail", "later"}}));
    EXPECT_EQ(r->get_header_value("Retry-After"), "30");
    EXPECT_FALSE(r->get_header_value("Date").empty());
  }
  EXPECT_EQ(Post(d, Endpoint::kAccess, AccessBody(d))->status, 402);
  // A scripted answer is not processed: the counters it carried were never accepted.
  EXPECT_EQ(dbl_->FindDevice(d.id)->last_counter, 0u);
  auto ok = Post(d, Endpoint::kAccess, AccessBody(d));
  EXPECT_EQ(ok->status, 200);
  // The three scripted answers used up counters 1 to 3 on the client's side, so the first request
  // really processed carries 4, and the jump from 0 to 4 is accepted.
  EXPECT_EQ(dbl_->FindDevice(d.id)->last_counter, 4u);
  // Other endpoints were never affected.
  EXPECT_EQ(Get("/v1/bootstrap")->status, 200);
  // Index 0 is the registration, 1 to 3 are the scripted answers and 4 is the access that went
  // through. Scripted requests are logged with their counter even though they are not processed.
  auto reqs = dbl_->Requests();
  EXPECT_TRUE(reqs[1].faulted);
  EXPECT_EQ(reqs[1].error, "A_BUSY");
  EXPECT_EQ(reqs[1].counter, 1u);
  EXPECT_FALSE(reqs[4].faulted);
}

TEST_F(ApiDoubleTest, AlwaysAndAnyEndpointScripts) {
  dbl_->Script(Endpoint::kAny, Fault::Status(500), kAlways);
  dbl_->Script(Endpoint::kBootstrap, Fault::Status(404), 1);
  EXPECT_EQ(Get("/v1/bootstrap")->status, 404);  // the endpoint's own script goes first
  // The endpoint's own script had a count of 1 and is used up, so the one for any endpoint now
  // applies, and keeps applying until it is cleared.
  for (int i = 0; i < 3; ++i) {
    auto r = Get("/v1/bootstrap");
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.empty());
  }
  dbl_->ClearScripts();
  EXPECT_EQ(Get("/v1/bootstrap")->status, 200);
}

TEST_F(ApiDoubleTest, HostileBodiesAndHeaders) {
  dbl_->Script(Endpoint::kBootstrap, Fault::Body(200, "{\"fmt\": \"sealed/1\", "));
  auto malformed = Get("/v1/bootstrap");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->body, "{\"fmt\": \"sealed/1\", ");

  // 8 MiB plus one byte, 8388609 in all. The body is still valid JSON, so a client that refuses it
  // must do so by size and not because parsing failed.
  constexpr size_t kOver = 8 * 1024 * 1024 + 1;
  dbl_->Script(Endpoint::kBootstrap, Fault::Oversize(kOver));
  auto big = Get("/v1/bootstrap");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), kOver);
  EXPECT_TRUE(base::ParseJson(big->body));

  Fault ctl;
  // Puts an escape control byte inside the tag. The hex escape ends at the bracket, which is not a
  // hex digit, so the byte is 0x1b followed by the plain text [31mb.
  ctl.headers = {{"ETag", "\"a\x1b[31mb\""}};
  dbl_->Script(Endpoint::kBootstrap, ctl);
  auto odd = Get("/v1/bootstrap");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 200);  // processed normally, header replaced
  EXPECT_EQ(odd->get_header_value("ETag"), "\"a\x1b[31mb\"");
}

TEST_F(ApiDoubleTest, DateOffsetChangesOnlyTheHeader) {
  TestDevice d;
  ASSERT_EQ(Register(d)->status, 200);
  // One day back, far outside the 300 s window, yet the access below succeeds: the offset changes
  // what the answer says, not the time by which the request is judged.
  dbl_->Script(Endpoint::kAccess, Fault::DateOffset(seconds(-86400)));
  auto r = Post(d, Endpoint::kAccess, AccessBody(d));
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Date"), HttpDate(Now() - 86400));
}

TEST_F(ApiDoubleTest, HangUpAndDelayAreTransportFailures) {
  dbl_->Script(Endpoint::kBootstrap, Fault::HangUp());
  auto cut = Get("/v1/bootstrap");
  EXPECT_FALSE(cut);

  dbl_->Script(Endpoint::kBootstrap, Fault::Delay(milliseconds(1500)));
  auto t0 = std::chrono::steady_clock::now();
  auto slow = Client(milliseconds(300))->Get("/v1/bootstrap");
  EXPECT_FALSE(slow);
  // The limit lies below the scripted 1500 ms, so passing it shows that the client gave up at its
  // own 300 ms timeout and did not wait for the delay to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(1400));
  EXPECT_EQ(Get("/v1/bootstrap")->status, 200);  // the next one is served at once
}

TEST_F(ApiDoubleTest, StopListeningRefusesConnectionsUntilResumed) {
  int port = dbl_->Port();
  dbl_->StopListening();
  EXPECT_FALSE(dbl_->Listening());
  auto refused = Get("/v1/bootstrap");
  ASSERT_FALSE(refused);
  // The error must be a refused connection, not a failed handshake or a timeout: the port is
  // really closed while the double is stopped.
  EXPECT_EQ(refused.error(), httplib::Error::Connection);
  ASSERT_TRUE(dbl_->ResumeListening());
  // The port must stay the same, because a client may still hold the base URL it got from an
  // earlier catalog.
  EXPECT_EQ(dbl_->Port(), port);
  EXPECT_EQ(Get("/v1/bootstrap")->status, 200);
}

TEST_F(ApiDoubleTest, StopCutsScriptedDelaysShort) {
  dbl_->Script(Endpoint::kBootstrap, Fault::Delay(milliseconds(60000)));
  // The request blocks, so it needs its own thread. The loop that follows waits until the double
  // has it in flight; without that, Stop could come before the request and cut nothing short.
  std::thread waiter([&] { Client(milliseconds(20000))->Get("/v1/bootstrap"); });
  while (dbl_->InFlight() == 0) std::this_thread::sleep_for(milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  dbl_->Stop();
  // Five seconds is far below both the 60 s delay and the client's 20 s timeout, so Stop can meet
  // it only by ending the wait itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
  waiter.join();
}

// ---- the client's own stack: libcurl with the CA handed over in memory ----

size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  // curl may call this several times for one body, with data that is not null-terminated, so it
  // appends exactly size * n bytes. Returning any other number makes curl abort the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST_F(ApiDoubleTest, LibcurlVerifiesTheDoubleWithTheTestCa) {
  // Fetches the catalog with ca as the trusted CA and returns curl's result. host sets the name
  // the certificate is checked against, while the connection goes to loopback whatever the name.
  auto fetch = [&](const std::string& ca, std::string* body,
                   const std::string& host = "127.0.0.1") {
    CURL* c = curl_easy_init();
    std::string url = fmt::format("https://{}:{}/v1/bootstrap", host, dbl_->Port());
    // Names other than the literal address are sent to it without a resolver.
    std::string connect_to = fmt::format("{}:{}:127.0.0.1:{}", host, dbl_->Port(), dbl_->Port());
    curl_slist* to = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, to);
    // The copy flag makes curl keep its own copy of the PEM text. The blob's data pointer is not
    // const, hence the cast.
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    // Ignores any proxy set in the environment, which could otherwise take the loopback requests
    // elsewhere.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // curl does not copy the list given to CURLOPT_CONNECT_TO, so it is freed only after the
    // handle is gone.
    curl_slist_free_all(to);
    return rc;
  };
  std::string body;
  EXPECT_EQ(fetch(dbl_->CaPem(), &body), CURLE_OK);
  EXPECT_EQ(body, dbl_->Envelope());
  std::string by_name;
  EXPECT_EQ(fetch(dbl_->CaPem(), &by_name, "localhost"), CURLE_OK);
  // The connection reaches the same double, but its certificate does not carry this name, so
  // verification fails although the CA is the right one.
  EXPECT_EQ(fetch(dbl_->CaPem(), &by_name, "api.kelbo.test"), CURLE_PEER_FAILED_VERIFICATION);

  // Another double's CA does not vouch for this one.
  auto other = ApiDouble::Start({.extra_cert_names = {"api.kelbo.test"}});
  ASSERT_TRUE(other);
  std::string ignored;
  EXPECT_EQ(fetch((*other)->CaPem(), &ignored), CURLE_PEER_FAILED_VERIFICATION);
  // fetch reads the port through dbl_, so the swap points it at the other double, whose
  // certificate does list the extra name. It is undone afterwards so that the script below goes to
  // the fixture's own double.
  std::swap(dbl_, *other);
  EXPECT_EQ(fetch(dbl_->CaPem(), &ignored, "api.kelbo.test"), CURLE_OK);
  std::swap(dbl_, *other);

  // A hang-up mid-answer is a transfer error, not an answer.
  dbl_->Script(Endpoint::kBootstrap, Fault::HangUp());
  std::string partial;
  EXPECT_NE(fetch(dbl_->CaPem(), &partial), CURLE_OK);
}

TEST_F(ApiDoubleTest, ConcurrentDevicesKeepTheirOwnCounters) {
  constexpr int kDevices = 8, kRounds = 4;
  std::vector<TestDevice> devs(kDevices);
  // Replaces the shared default key; with it, all devices but the first would be refused with a
  // conflict.
  for (int i = 0; i < kDevices; ++i) devs[i].tunnel_key = RandomKey32();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread works on its own
    // element of devs, which is not resized meanwhile, and the threads share just the atomic
    // count.
    threads.emplace_back([&, i] {
      TestDevice& d = devs[i];
      auto reg = Register(d);
      if (!reg || reg->status != 200) return;
      for (int r = 0; r < kRounds; ++r) {
        auto a = Post(d, Endpoint::kAccess, AccessBody(d));
        if (a && a->status == 200) ok++;
        // Doubled braces are literal braces to fmt. Device and round make the line id unique, for
        // example l-3-2, so no line is dropped as a repeat.
        std::string line = fmt::format(R"({{"kind":"log","line_id":"l-{}-{}"}})", i, r);
        auto t = Post(d, Endpoint::kTelemetry,
                      fmt::format(R"({{"batch_id":"b-{}-{}","lines":[{}]}})", i, r, line));
        if (t && t->status == 200) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 devices times 4 rounds times 2 requests makes 64 successes. A failed registration would
  // leave out 8 of them and show up here.
  EXPECT_EQ(ok, kDevices * kRounds * 2);
  EXPECT_EQ(dbl_->TelemetryLines().size(), size_t{kDevices * kRounds});
  EXPECT_EQ(dbl_->ActiveGrants().size(), size_t{kDevices});
  std::set<std::string> ips;
  for (const auto& d : devs) {
    // Access and telemetry share one counter, so 4 rounds end at 8 for every device, however the
    // threads interleave.
    EXPECT_EQ(dbl_->FindDevice(d.id)->last_counter, uint64_t{kRounds * 2});
    ips.insert(dbl_->FindDevice(d.id)->tunnel_ip);
  }
  EXPECT_EQ(ips.size(), size_t{kDevices});
}

TEST_F(ApiDoubleTest, ArbitraryPayloadIsSealedAsItIs) {
  dbl_->SetCatalogPayload("not json");
  // The envelope itself is still valid JSON, since the payload travels inside it as base64; only
  // the decoded content is not a document.
  Json env = Body(Get("/v1/bootstrap"));
  EXPECT_EQ(base::ToString(*base::Base64Decode(env["payload"].get<std::string>())), "not json");
  EXPECT_EQ(dbl_->CatalogPayload(), "not json");
  // Hand-made: the same document under a working key scoped to every network.
  WorkingKey wide = dbl_->GetSealer().Working();
  // Changes a copy of the working key, not the sealer's own. It must come before AttestedKey
  // below, so that the root signs the wide scope; changed later, the scope would no longer match
  // the attestation.
  wide.network_id = "*";
  std::string doc = dbl_->Document(CatalogSpec{.version = 9});
  dbl_->SetEnvelope(Sealer::Envelope(
      doc, base::OrderedJson::array({Sealer::PayloadSignature(wide, doc)}),
      base::OrderedJson::array({Sealer::AttestedKey(wide, dbl_->GetSealer().Roots()[1])})));
  Json served = Body(Get("/v1/bootstrap"));
  EXPECT_EQ(served["keys"][0]["scope"]["network_id"], "*");
  EXPECT_EQ(base::ParseJson(doc).value()["version"], 9);
}

TEST(ApiDoubleStart, OneCaCanVouchForSeveralDoubles) {
  auto first = ApiDouble::Start();
  ASSERT_TRUE(first);
  auto second = ApiDouble::Start({.tls = (*first)->Tls()});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->CaPem(), (*first)->CaPem());
  httplib::SSLClient cli("127.0.0.1", (*second)->Port());
  // The client takes over the store, so it is not freed here. The CA comes from the first double
  // while the connection goes to the second.
  cli.set_ca_cert_store(StoreFromPem((*first)->CaPem()));
  cli.enable_server_certificate_verification(true);
  auto r = cli.Get("/v1/bootstrap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ApiDoubleStart, RefusesWhatItCannotServe) {
  EXPECT_FALSE(ApiDouble::Start({.network_id = ""}));
  EXPECT_FALSE(ApiDouble::Start({.listen_address = "localhost"}));
  auto first = ApiDouble::Start();
  ASSERT_TRUE(first);
  // first must still be running here, as it is what occupies the port.
  auto clash = ApiDouble::Start({.port = (*first)->Port()});
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().message().find("cannot listen"), std::string::npos);
}

TEST(ApiDoubleKeys, KeysSurviveARoundTripAndKeepTheRoots) {
  DoubleKeys k = DoubleKeys::Generate();
  auto back = DoubleKeys::FromJson(k.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tenant_seed, k.tenant_seed);
  auto a = ApiDouble::Start({.keys = k});
  auto b = ApiDouble::Start({.keys = *back});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->TrustRootsBase64(), (*b)->TrustRootsBase64());
  auto [x, y] = (*a)->TenantKeyHalves();
  // The halves combine by XOR, byte by byte: if one holds seed ^ mask and the other mask, the mask
  // cancels out. With seed 0x55 and mask 0x0f, 0x5a ^ 0x0f gives 0x55 back.
  for (size_t i = 0; i < x.size(); ++i) x[i] ^= y[i];
  EXPECT_EQ(x, k.tenant_seed);
  EXPECT_EQ((*a)->TenantPrivateKey().size(), 64u);
  // Key text that holds only part of the set is refused as a whole, not completed with newly
  // generated keys.
  EXPECT_FALSE(DoubleKeys::FromJson(R"({"root_seeds":["AA=="]})"));
}

}  // namespace
}  // namespace kelbo::testbed
