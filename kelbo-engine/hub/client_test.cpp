/*
 * Runs the client against an API double over real sockets and checks what both sides remember: the
 * device's stored identity and the double's requests and devices. The fixture gives every test its
 * own directory, double and identity, and clients built from BaseConfig share that identity.
 * Faults are scripted on the double to bring about refusals, broken bodies and delays, and
 * captured log lines and events show which recovery path ran. Several tests call Access first,
 * because it leaves a registered device behind for the steps that follow.
 */
#include "kelbo-engine/hub/client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/catalog/store.h"
#include "kelbo-engine/contract/envelope.h"
#include "testbed/api/api_double.h"

namespace kelbo::hub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testbed::ApiDouble;
using testbed::Endpoint;
using testbed::Fault;

// Collects log lines in memory. The loggers it hands out point back to it, so it must outlive
// whatever holds one.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  logx::Logger Logger() {
    return logx::Logger([this](logx::Level, const std::string& t) {
      std::lock_guard l(mu);
      all.push_back(t);
    });
  }
  int Count(std::string_view needle) {
    std::lock_guard l(mu);
    int n = 0;
    // Adds one for each line that holds the text, however often it occurs in that line.
    for (const auto& t : all) n += t.find(needle) != std::string::npos;
    return n;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/kelbo-hub-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The extra certificate name lets the fallback test reach the double as api.kelbo.test.
    auto d = ApiDouble::Start({.network_id = "net-test", .extra_cert_names = {"api.kelbo.test"}});
    ASSERT_TRUE(d) << d.error().message();
    dbl_ = std::move(*d);
    // State and lock file live in the temporary directory, so no counter or registration carries
    // over between tests.
    identity_ = std::make_shared<identity::Manager>(
        std::make_shared<identity::FileStore>(dir_ / identity::kIdentityFile),
        dir_ / identity::kSigningLockFile, lines_.Logger().With("identity"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  Config BaseConfig() {
    Config c;
    c.APIBase = dbl_->BaseUrl();
    // Read at call time: a test can change endpoints_ after its client is built and the next
    // request sees it.
    c.Endpoints = [this] { return endpoints_; };
    c.Platform = "linux";
    c.AppVersion = "1.0.0";
    c.OSVersion = "Debian 12";
    c.TenantKey = dbl_->TenantPrivateKey();
    c.Identity = identity_;
    // With a file behind it, an adopted correction can be checked on disk.
    c.Clock = std::make_shared<Clock>(dir_ / kClockFile, lines_.Logger().With("clock"));
    c.OnEvent = [this](const std::string& name, const std::string& text) {
      events_.push_back(name + " " + text);
    };
    c.Log = lines_.Logger();
    // The double's certificate comes from its own authority, which the system does not know.
    c.CAPem = dbl_->CaPem();
    return c;
  }
  std::string DeviceID() { return identity_->Get(ctx_)->device_id; }

  fs::path dir_;
  std::unique_ptr<ApiDouble> dbl_;
  // Declared before identity_, whose logger points into it: members are destroyed in reverse
  // order, so the sink goes last.
  Lines lines_;
  std::shared_ptr<identity::Manager> identity_;
  Endpoints endpoints_;
  std::vector<std::string> events_;
  base::Context ctx_ = base::Context::Background();
};

// Walks the ordinary life of a device with one client. The first Access finds no registration and
// makes one, so a single call covers both requests.
TEST_F(ClientTest, RegistersGetsAccessReleasesAndSendsTelemetry) {
  Client client(BaseConfig());
  auto a = client.Access(ctx_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->tunnel_ip.empty());
  // Shows that the client stamped the grant.
  EXPECT_NE(a->fetched_at, 0);
  ASSERT_TRUE(a->tls);
  const std::string id = DeviceID();
  ASSERT_FALSE(id.empty());
  auto dev = dbl_->FindDevice(id);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->platform, "linux");
  EXPECT_EQ(dev->api_public_key, identity_->Get(ctx_)->APIPublicKeyBase64());
  EXPECT_EQ(lines_.Count("hub: register: platform=linux app=1.0.0 os=Debian 12 account_code=none"),
            1);
  EXPECT_EQ(lines_.Count("hub: access ok: tunnel_ip=" + a->tunnel_ip), 1);

  client.Release(ctx_);
  EXPECT_EQ(lines_.Count("hub: access released"), 1);
  EXPECT_TRUE(dbl_->ActiveGrants().empty());

  // The two lines order their keys differently; both are valid JSON, which is what the client asks
  // of them.
  auto accepted = client.Telemetry(
      ctx_, "b-1",
      {R"({"kind":"log","line_id":"l-1","ts":1.0})", R"({"line_id":"l-2","kind":"log"})"});
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted, 2);
  auto lines = dbl_->TelemetryLines();
  ASSERT_EQ(lines.size(), 2u);
  // Counters reached the service in order, each persisted: register 0, access 1, release 2,
  // telemetry 3.
  EXPECT_EQ(identity_->Get(ctx_)->counter, 3u);
  EXPECT_EQ(dbl_->FindDevice(id)->last_counter, 3u);
}

// Fetches a signed catalog, asks again with its tag, then meets a scripted refusal.
TEST_F(ClientTest, BootstrapWithETagRevalidation) {
  testbed::CatalogSpec spec;
  spec.version = 7;
  ASSERT_TRUE(dbl_->SetCatalog(spec));
  Client client(BaseConfig());
  auto first = client.Bootstrap(ctx_, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->not_modified);
  EXPECT_EQ(first->etag, dbl_->ETag());
  std::vector<base::Bytes> roots;
  for (const auto& r : dbl_->TrustRootsBase64()) roots.push_back(*base::Base64Decode(r));
  // The envelope has to verify with the double's roots and network id, which shows the client
  // passed the body on undamaged.
  auto opened = contract::OpenCatalog(first->envelope, roots, "net-test",
                                      std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count(),
                                      0);
  EXPECT_TRUE(opened.Accepted()) << opened.error->Text();
  EXPECT_EQ(opened.head.version, 7);

  auto again = client.Bootstrap(ctx_, first->etag);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->not_modified);
  // On a 304 the client gives back the tag it was asked with.
  EXPECT_EQ(again->etag, first->etag);

  dbl_->Script(Endpoint::kBootstrap, Fault::Status(503, "A_BUSY", "later"));
  auto busy = client.Bootstrap(ctx_, "");
  ASSERT_FALSE(busy);
  // The type must survive the wrapping in base::Error, since callers branch on it.
  ASSERT_NE(busy.error().As<APIError>(), nullptr);
  EXPECT_EQ(busy.error().message(), "hub: HTTP 503 A_BUSY: later");
}

// Checks the three ways a walk can end: success on a later base, an HTTP error from the first, and
// no answer at all.
TEST_F(ClientTest, BaseAddressWalk) {
  // A dead base first, then the built-in one listed by the catalog too (tried once), with
  // trailing slashes.
  endpoints_.base_urls = {"https://127.0.0.1:1", dbl_->BaseUrl() + "///"};
  Config cfg = BaseConfig();
  // Spelled exactly like the catalog's entry, slashes included, because the client compares the
  // texts before trimming.
  cfg.APIBase = dbl_->BaseUrl() + "///";
  Client client(cfg);
  auto r = client.Bootstrap(ctx_, "");
  ASSERT_TRUE(r) << r.error().message();
  // The log names the host without its port.
  EXPECT_EQ(lines_.Count("hub: GET /v1/bootstrap via 127.0.0.1 failed after "), 1);
  EXPECT_EQ(dbl_->Requests().back().path, "/v1/bootstrap");

  // Any HTTP answer ends the walk: a 500 from the first base is the result.
  endpoints_.base_urls = {dbl_->BaseUrl(), "https://localhost:" + std::to_string(dbl_->Port())};
  dbl_->ClearRequests();
  dbl_->Script(Endpoint::kBootstrap, Fault::Status(500));
  auto e = client.Bootstrap(ctx_, "");
  ASSERT_FALSE(e);
  // No code or detail in the answer: the code is made from the status and the text ends after the
  // colon.
  EXPECT_EQ(e.error().message(), "hub: HTTP 500 HTTP_500: ");
  // The second base would have worked too, but it is never asked.
  EXPECT_EQ(dbl_->RequestCount(Endpoint::kAny), 1u);

  // Nothing answers: a TransportError.
  endpoints_.base_urls = {};
  Config dead = BaseConfig();
  // With the catalog list empty, this dead address is the one base left.
  dead.APIBase = "https://127.0.0.1:1";
  auto t = Client(dead).Bootstrap(ctx_, "");
  ASSERT_FALSE(t);
  ASSERT_NE(t.error().As<TransportError>(), nullptr);
  // Only the prefix is compared, since the rest is the system's own wording.
  EXPECT_EQ(t.error().message().rfind("hub: unreachable: ", 0), 0u);
}

// Only the dial falls back here; the request keeps the name in its URL. The first catalog address
// is refused as well, so the loop has to go on to the second.
TEST_F(ClientTest, NameThatDoesNotConnectFallsBackToCatalogAddress) {
  Config cfg = BaseConfig();
  cfg.APIBase = "https://api.kelbo.test:" + std::to_string(dbl_->Port());
  endpoints_.addresses = {"192.0.2.1:1", dbl_->Address()};
  cfg.Dial = [](const base::Context& ctx, std::string_view, std::string_view address) {
    // The name does not resolve here, and 192.0.2.1 is a documentation address: refuse both.
    if (address.starts_with("api.kelbo.test") || address.starts_with("192.0.2.1")) {
      return base::Result<Socket>(base::Fail("dial " + std::string(address) + ": no route"));
    }
    return DialTCP(ctx, address, 2s);
  };
  Client client(cfg);
  auto r = client.Bootstrap(ctx_, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      lines_.Count("hub: API fallback address 192.0.2.1:1 failed too: dial 192.0.2.1:1: no route"),
      1);
  // The warning carries the first failure, that of the name, and not the one of the address tried
  // in between.
  EXPECT_EQ(lines_.Count("hub: T4R-174: API by name failed (dial api.kelbo.test:" +
                         std::to_string(dbl_->Port()) +
                         ": no route) → connected by catalog address " + dbl_->Address()),
            1);
}

// The device has used counter 1 when the double's record is raised to 57. The next request carries
// 2 and is refused, the resync takes over 57, and the retry goes out with 58.
TEST_F(ClientTest, CounterRegressionResyncsOnce) {
  Client client(BaseConfig());
  ASSERT_TRUE(client.Access(ctx_));
  const std::string id = DeviceID();
  ASSERT_TRUE(dbl_->SetLastCounter(id, 57));
  dbl_->ClearRequests();
  auto a = client.Access(ctx_);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(events_.size(), 1u);
  // was=2 because the refused attempt had already drawn its counter.
  EXPECT_EQ(events_[0], "counter-resync was=2 server_last=57 now=58");
  auto reqs = dbl_->Requests();
  // One refused request and one retry; the registration was not repeated.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].counter, 58u);
  EXPECT_EQ(identity_->Get(ctx_)->counter, 58u);
}

// With the double 600 s off, twice the client's window, registration is the first signed request
// and so the first to notice. Access then goes on with the corrected clock.
TEST_F(ClientTest, ClockSkewIsAdoptedOnceThenClassified) {
  dbl_->SetClockOffset(600s);
  Client client(BaseConfig());
  auto a = client.Access(ctx_);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_FALSE(events_.empty());
  // The number of seconds is left out, since it can differ by one with the moment of the request.
  EXPECT_EQ(events_[0].rfind("clock-skew skew=", 0), 0u);
  EXPECT_NE(events_[0].find(" source=register"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / kClockFile));

  // The service's clock moves again, far: one more adoption, then the 401 persists only
  // when the clock cannot be matched (scripted refusals with a timestamp word).
  dbl_->Script(Endpoint::kAccess,
               Fault::Status(401, "A_AUTH_TIMESTAMP_SKEW", "МЕТКА времени вне окна"),
               testbed::kAlways);
  // The detail spells its word in capitals, so it is found only if LowerText handles Cyrillic.
  // Such a refusal must surface as ClockSkewError, not as a plain APIError.
  auto r = client.Access(ctx_);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<ClockSkewError>(), nullptr) << r.error().message();
  EXPECT_EQ(lines_.Count("→ C_CLOCK_SKEW"), 1);
}

// The same refusal comes back every time. The first one resyncs to the 5 in the detail; the second
// finds that cure used up, the clock gives no reason to retry, and the service's own error is
// returned.
TEST_F(ClientTest, SecondRegressionGoesToClassification) {
  Client client(BaseConfig());
  ASSERT_TRUE(client.Access(ctx_));
  dbl_->ClearRequests();
  dbl_->Script(Endpoint::kAccess,
               Fault::Status(401, "A_AUTH_COUNTER_REGRESSION", "счётчик 1 не больше последнего 5"),
               testbed::kAlways);
  auto r = client.Access(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "hub: HTTP 401 A_AUTH_COUNTER_REGRESSION: счётчик 1 не больше последнего 5");
  EXPECT_EQ(dbl_->RequestCount(Endpoint::kAccess), 2u);  // the first and one after the resync
  EXPECT_EQ(lines_.Count("T4R-174: signature refused: A_AUTH_COUNTER_REGRESSION"), 1);
}

// Tells the two re-registrations apart: a 404 keeps the key seed, a 409 replaces it together with
// the device id.
TEST_F(ClientTest, UnknownDeviceRegistersAgainWithTheSameKeys) {
  Client client(BaseConfig());
  ASSERT_TRUE(client.Access(ctx_));
  // Copied, so the later comparison does not depend on what the manager holds by then.
  auto before = *identity_->Get(ctx_);
  dbl_->ForgetDevice(before.device_id);
  auto a = client.Access(ctx_);
  ASSERT_TRUE(a) << a.error().message();
  auto after = *identity_->Get(ctx_);
  EXPECT_EQ(after.api_seed, before.api_seed);
  EXPECT_EQ(
      lines_.Count("T4R-174: access → 404 device unknown → registering again with the same key"),
      1);

  // 409: new keys and registration.
  dbl_->Script(Endpoint::kAccess, Fault::Status(409, "A_TUNNEL_KEY_CONFLICT", "taken"));
  auto b = client.Access(ctx_);
  ASSERT_TRUE(b) << b.error().message();
  auto reset = *identity_->Get(ctx_);
  EXPECT_NE(reset.api_seed, after.api_seed);
  EXPECT_NE(reset.device_id, after.device_id);
  EXPECT_EQ(lines_.Count("identity: T4R-174: identity reset (409 A_TUNNEL_KEY_CONFLICT)"), 1);
}

// A useless body must end in a named error, never in a half-filled grant.
TEST_F(ClientTest, HostileAnswersGiveClearErrors) {
  Client client(BaseConfig());
  ASSERT_TRUE(client.Access(ctx_));
  // A wrong type, a missing field, text that is no JSON, and 9 MiB against the client's limit of 8
  // MiB. All four share one message, because access() reports parse failures and a missing address
  // alike.
  for (Fault f : {Fault::Body(200, R"({"tunnel_ip":5})"), Fault::Body(200, "{}"),
                  Fault::Body(200, "not json"), Fault::Oversize(9 * 1024 * 1024)}) {
    dbl_->Script(Endpoint::kAccess, f);
    auto r = client.Access(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hub: HTTP 200 A_HTTP_ERROR: access answer has no tunnel_ip");
  }
  dbl_->Script(Endpoint::kRegister, Fault::Body(200, R"({"account_code":"x"})"));
  // The forgotten device makes access answer 404, which leads the client into Register and its
  // scripted answer without an id.
  dbl_->ForgetDevice(DeviceID());
  auto reg = client.Access(ctx_);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(), "hub: HTTP 200 A_HTTP_ERROR: register answer has no device_id");

  dbl_->Script(Endpoint::kTelemetry, Fault::Body(200, "{}"));
  // The failed attempt left the identity unregistered, so this call registers anew before
  // telemetry can be signed.
  ASSERT_TRUE(client.Access(ctx_));
  auto t = client.Telemetry(ctx_, "b-2", {R"({"line_id":"l-9"})"});
  ASSERT_TRUE(t);
  // A successful answer without a count means zero lines accepted.
  EXPECT_EQ(*t, 0);
  // Cut-off JSON is refused before anything is sent.
  EXPECT_FALSE(client.Telemetry(ctx_, "b-3", {"{cut"}));
}

TEST_F(ClientTest, NoTenantKeyAndDeadlines) {
  Config cfg = BaseConfig();
  // An empty key fails the 64-byte check at the start of Register, which Access reaches because
  // the identity is new.
  cfg.TenantKey.clear();
  auto r = Client(cfg).Access(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hub: no tenant key in this build");

  // A service slower than the caller's context: the caller's own error.
  dbl_->Script(Endpoint::kBootstrap, Fault::Delay(3000ms));
  // The context ends after 300 ms, long before both the scripted 3 s delay and the 10 s bootstrap
  // deadline. send then returns the context's error in place of a TransportError.
  auto slow = Client(BaseConfig()).Bootstrap(ctx_.WithTimeout(300ms), "");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace kelbo::hub
