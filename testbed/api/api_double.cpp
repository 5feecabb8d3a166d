/*
 * Runs an HTTPS server inside the test process and answers from state that the test can set and
 * inspect. Start prepares keys, sealer and certificate, binds the port and then seals a first
 * catalog. Requests reach Serve on worker threads, which takes a scripted fault, waits out its
 * delay, processes or replaces the answer, and records it. Separate mutexes guard the served state
 * (mu), the grant hook (hook_mu), the server's life (listen_mu) and the waking of delayed answers
 * (wake_mu). Stopping joins the server's threads with listen_mu held, so code run by a worker must
 * not wait for that mutex.
 */
#include "testbed/api/api_double.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>

#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"
#include "testbed/api/api_double_impl.h"
#include "testbed/api/request_auth.h"

namespace kelbo::testbed {

namespace {

// A scripted delay holds its worker for the whole wait, so this bounds how many requests can be
// held at once.
constexpr size_t kWorkerThreads = 32;
constexpr time_t kSocketTimeoutSec = 5;
constexpr int64_t kWorkingKeySlackSec = 3600;
constexpr int64_t kWorkingKeyLifeSec = 30L * 24 * 3600;
// What a hang-up announces before it closes the connection.
constexpr size_t kHangUpLength = 4096;

// kAny is left out because it stands for unknown paths, which Listen sends to the catch-all
// routes.
constexpr std::array<Endpoint, 5> kServedEndpoints = {Endpoint::kBootstrap, Endpoint::kRegister,
                                                      Endpoint::kAccess, Endpoint::kRelease,
                                                      Endpoint::kTelemetry};

std::string OversizeBody(size_t n) {
  // A JSON object padded to exactly n bytes where n allows it.
  const std::string head = "{\"pad\":\"";
  const std::string tail = "\"}";
  // The frame takes 8 + 2 = 10 bytes, so n = 15 gives five x's between the quotes, while n = 9
  // gives nine spaces: the right length, but no JSON object.
  if (n < head.size() + tail.size()) return std::string(n, ' ');
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

const char* EndpointPath(Endpoint e) {
  switch (e) {
    case Endpoint::kBootstrap:
      return "/v1/bootstrap";
    case Endpoint::kRegister:
      return "/v1/register";
    case Endpoint::kAccess:
      return "/v1/access";
    case Endpoint::kRelease:
      return "/v1/access/release";
    case Endpoint::kTelemetry:
      return "/v1/telemetry";
    // The "*" is a label and not a route; the catch-all pattern in Listen is ".*".
    case Endpoint::kAny:
      break;
  }
  return "*";
}

// ---- keys ----

DoubleKeys DoubleKeys::Generate() {
  DoubleKeys k;
  auto fill = [](base::Bytes& b) {
    b.resize(kEd25519SeedSize);
    base::CryptoRandom().Fill(b);
  };
  for (auto& r : k.root_seeds) fill(r);
  fill(k.working_seed);
  fill(k.tenant_seed);
  return k;
}

// FromJson reads this form back. The order of the root seeds is kept, since they are matched by
// position.
std::string DoubleKeys::ToJson() const {
  base::OrderedJson j;
  j["root_seeds"] = base::OrderedJson::array();
  for (const auto& r : root_seeds) j["root_seeds"].push_back(base::Base64Encode(r));
  j["working_seed"] = base::Base64Encode(working_seed);
  j["tenant_seed"] = base::Base64Encode(tenant_seed);
  return base::Dump(j);
}

base::Result<DoubleKeys> DoubleKeys::FromJson(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return base::Fail("keys: not a JSON object");
  // A value of another type, bad Base64 and a wrong length all come back as nullopt, so the
  // callers need one check.
  auto seed = [](const base::Json& v) -> std::optional<base::Bytes> {
    if (!v.is_string()) return std::nullopt;
    auto b = base::Base64Decode(v.get<std::string>());
    if (!b || b->size() != kEd25519SeedSize) return std::nullopt;
    return b;
  };
  DoubleKeys k;
  // A missing key needs no check of its own: operator[] on a mutable object inserts null for it,
  // which fails the array test here and the string test in the lambda.
  const base::Json& roots = (*j)["root_seeds"];
  if (!roots.is_array() || roots.size() != k.root_seeds.size()) {
    return base::Fail("keys: \"root_seeds\" must list two seeds");
  }
  for (size_t i = 0; i < k.root_seeds.size(); ++i) {
    auto s = seed(roots[i]);
    if (!s) return base::Fail("keys: a root seed is not 32 bytes of Base64");
    k.root_seeds[i] = *s;
  }
  auto w = seed((*j)["working_seed"]);
  auto t = seed((*j)["tenant_seed"]);
  if (!w || !t) return base::Fail("keys: working or tenant seed is not 32 bytes of Base64");
  k.working_seed = *w;
  k.tenant_seed = *t;
  return k;
}

// ---- faults ----

Fault Fault::Status(int status, std::string error, std::string detail) {
  Fault f;
  f.status = status;
  f.error = std::move(error);
  f.detail = std::move(detail);
  return f;
}
Fault Fault::Body(int status, std::string body) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}
// The status stays 0, which Serve sends as 200.
Fault Fault::Oversize(size_t bytes) {
  Fault f;
  f.oversize_bytes = bytes;
  return f;
}
Fault Fault::HangUp() {
  Fault f;
  f.hang_up = true;
  return f;
}
Fault Fault::Delay(std::chrono::milliseconds d) {
  Fault f;
  f.delay = d;
  return f;
}
Fault Fault::DateOffset(std::chrono::seconds offset) {
  Fault f;
  f.date_offset = offset;
  return f;
}
// Decides whether Serve skips Process. Delay, date offset and headers do not count, as they apply
// around a normal answer; neither does an error text whose status is 0.
bool Fault::ReplacesAnswer() const {
  return status != 0 || body.has_value() || oversize_bytes > 0 || hang_up;
}

// ---- life cycle ----

ApiDouble::ApiDouble(PassKey, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The request handlers hold a pointer to Impl, so the server threads have to end before impl_ is
// destroyed.
ApiDouble::~ApiDouble() { Stop(); }

base::Result<std::unique_ptr<ApiDouble>> ApiDouble::Start(ApiDoubleOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->clock = options.clock != nullptr ? options.clock : &base::SystemClock();
  impl->keys = options.keys ? *options.keys : DoubleKeys::Generate();
  // Moved last, after the clock and the keys have been read from options.
  impl->options = std::move(options);
  if (impl->options.network_id.empty()) return base::Fail("api double: empty network id");

  // These entries are placeholders: the loop below overwrites each one or Start returns an error.
  std::array<Ed25519Key, Sealer::kRootCount> roots = {
      *Ed25519Key::FromSeed(base::Bytes(kEd25519SeedSize)),
      *Ed25519Key::FromSeed(base::Bytes(kEd25519SeedSize))};
  for (size_t i = 0; i < roots.size(); ++i) {
    auto r = Ed25519Key::FromSeed(impl->keys.root_seeds[i]);
    if (!r) return std::unexpected(r.error());
    roots[i] = *r;
  }
  auto working = Ed25519Key::FromSeed(impl->keys.working_seed);
  auto tenant = Ed25519Key::FromSeed(impl->keys.tenant_seed);
  if (!working || !tenant) return base::Fail("api double: working or tenant seed unusable");
  int64_t now;
  {
    // NowUnixLocked expects its caller to hold mu, even here where no other thread knows the
    // object yet.
    std::lock_guard lk(impl->mu);
    now = impl->NowUnixLocked();
  }
  // The id is "wk-" and 8 hex digits, from the first 4 bytes of the public key. The validity
  // starts an hour early to tolerate clock differences: with now = 1000000 it runs from 996400 to
  // 3592000, which is now + 30 days.
  WorkingKey wk{.key_id = "wk-" + base::HexEncode(std::span(working->PublicKey()).first(4)),
                .key = *working,
                .artifact = kCatalogArtifact,
                .network_id = impl->options.working_key_network.empty()
                                  ? impl->options.network_id
                                  : impl->options.working_key_network,
                .valid_from = now - kWorkingKeySlackSec,
                .valid_to = now + kWorkingKeyLifeSec};
  impl->sealer.emplace(std::move(roots), std::move(wk));
  impl->tenant = *tenant;

  in_addr probe{};
  if (inet_pton(AF_INET, impl->options.listen_address.c_str(), &probe) != 1) {
    return base::Fail("api double: listen address is not an IPv4 address");
  }
  if (impl->options.tls) {
    impl->ca = impl->options.tls;
  } else {
    std::vector<std::string> names = {impl->options.listen_address, "127.0.0.1", "localhost"};
    names.insert(names.end(), impl->options.extra_cert_names.begin(),
                 impl->options.extra_cert_names.end());
    auto ca = TestCa::Make(names);
    if (!ca) return std::unexpected(ca.error().Wrap("api double"));
    impl->ca = std::move(*ca);
  }

  // Listening comes before the catalog because the catalog document takes in the base URL, and an
  // ephemeral port is known only once it is bound.
  if (auto st = impl->Listen(impl->options.port); !st) return std::unexpected(st.error());
  // From here the double owns the running server, so a failure on the next line stops it through
  // the destructor.
  auto d = std::make_unique<ApiDouble>(PassKey{}, std::move(impl));
  if (auto st = d->SetCatalog(CatalogSpec{}); !st) return std::unexpected(st.error());
  return d;
}

// Sets up a new server on every call, as StopServer destroys the old one. The caller holds
// listen_mu, except in Start, where nobody else can reach the object yet. server and port change
// only at the end, so a failed call leaves them as they were.
base::Status ApiDouble::Impl::Listen(int bind_port) {
  auto srv = std::make_unique<httplib::SSLServer>(ca->Cert(), ca->Key());
  if (!srv->is_valid()) return base::Fail("api double: TLS server could not be set up");
  srv->set_keep_alive_max_count(1);  // clients never reuse a connection either
  srv->set_read_timeout(kSocketTimeoutSec, 0);
  srv->set_write_timeout(kSocketTimeoutSec, 0);
  srv->set_payload_max_length(kMaxRequestBody);
  // httplib's default also sets SO_REUSEPORT, which would let a second double bind the same
  // port and take a share of this one's connections. SO_REUSEADDR alone lets ResumeListening
  // take the port back while old connections linger in TIME_WAIT.
  srv->set_socket_options([](socket_t sock) {
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  // Workers must not die of SIGPIPE when a client gave up before the answer (a scripted delay
  // past its deadline): they inherit a mask with SIGPIPE blocked, and writes fail with EPIPE.
  srv->new_task_queue = [] {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // httplib takes ownership of the queue it is handed.
    auto* pool = std::make_unique<httplib::ThreadPool>(kWorkerThreads).release();
    // Threads take over the signal mask at their creation, so it is changed just around the pool's
    // construction and the calling thread gets its own mask back.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pool;
  };
  for (Endpoint ep : kServedEndpoints) {
    auto handler = [this, ep](const httplib::Request& req, httplib::Response& res) {
      Serve(ep, req, res);
    };
    if (ep == Endpoint::kBootstrap) {
      srv->Get(EndpointPath(ep), handler);
    } else {
      srv->Post(EndpointPath(ep), handler);
    }
  }
  auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
    Serve(Endpoint::kAny, req, res);
  };
  // httplib tries routes in the order they were added, so the catch-alls come last. A known path
  // with the wrong method, such as GET on /v1/access, also ends up here and is answered 404.
  srv->Get(".*", not_found);
  srv->Post(".*", not_found);

  const std::string& host = options.listen_address;
  // Port 0 lets the system choose; ResumeListening passes the earlier port instead. A failed bind
  // ends up as a value of 0 or less.
  int bound = bind_port == 0 ? srv->bind_to_any_port(host)
                             : (srv->bind_to_port(host, bind_port) ? bind_port : -1);
  if (bound <= 0) {
    return base::Fail(fmt::format("api double: cannot listen on {}:{}", host, bind_port));
  }
  // The thread gets a plain pointer because srv is moved into server below. The object itself
  // stays in place, and StopServer joins the thread before destroying it.
  httplib::SSLServer* raw = srv.get();
  listen_thread = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs; wait for it so a quick Stop works.
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server = std::move(srv);
  port = bound;
  return {};
}

// The order matters. Raising the generation first ends the waits of delayed answers, which the
// join would otherwise sit out in full; stop() then ends the accept loop, and the server is
// destroyed once its thread has finished. Without a running server this changes nothing but the
// generation.
void ApiDouble::Impl::StopServer() {
  {
    std::lock_guard lk(wake_mu);
    wake_generation++;
  }
  wake_cv.notify_all();
  if (server) server->stop();
  if (listen_thread.joinable()) listen_thread.join();
  server.reset();
}

void ApiDouble::Stop() {
  std::lock_guard lk(impl_->listen_mu);
  // Makes the stop final: ResumeListening refuses from now on. A second Stop, such as the
  // destructor's, finds no server and returns.
  impl_->stopped = true;
  impl_->StopServer();
}

void ApiDouble::StopListening() {
  std::lock_guard lk(impl_->listen_mu);
  impl_->StopServer();
}

base::Status ApiDouble::ResumeListening() {
  std::lock_guard lk(impl_->listen_mu);
  if (impl_->stopped) return base::Fail("api double: stopped");
  // Resuming while already listening counts as success.
  if (impl_->server) return {};
  // The old port is used again so that the addresses inside the served catalog stay valid.
  return impl_->Listen(impl_->port);
}

bool ApiDouble::Listening() const {
  std::lock_guard lk(impl_->listen_mu);
  return impl_->server != nullptr;
}

// ---- serving ----

std::optional<Fault> ApiDouble::Impl::TakeFault(Endpoint ep) {
  std::lock_guard lk(mu);
  // The endpoint's own queue is looked at first; kAny's is used when that one is missing or empty.
  for (Endpoint key : {ep, Endpoint::kAny}) {
    auto it = scripts.find(key);
    if (it == scripts.end() || it->second.empty()) continue;
    Scripted& s = it->second.front();
    // Copied before the pop, which destroys the queue entry that s refers to.
    Fault f = s.fault;
    // With times = 2 the first request leaves 1 and the second reaches 0 and removes the entry. A
    // kAlways entry is not counted down, so it hides later faults in the same queue until
    // ClearScripts.
    if (s.remaining != kAlways && --s.remaining <= 0) it->second.pop_front();
    return f;
  }
  return std::nullopt;
}

void ApiDouble::Impl::WaitDelay(std::chrono::milliseconds d) {
  std::unique_lock lk(wake_mu);
  // A counter rather than a flag: only a stop that comes after this point ends the wait, so delays
  // work again after ResumeListening with nothing to reset.
  uint64_t gen = wake_generation;
  wake_cv.wait_for(lk, d, [&] { return wake_generation != gen; });
}

void ApiDouble::Impl::Serve(Endpoint ep, const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lk(mu);
    // Counted before the fault's delay, so InFlight shows a request that is being held.
    in_flight++;
  }
  RequestRecord rec;
  rec.endpoint = ep;
  rec.method = req.method;
  rec.path = req.path;
  rec.body = req.body;
  rec.if_none_match = req.get_header_value("If-None-Match");
  rec.device = req.get_header_value(kHeaderDevice);
  rec.nonce = req.get_header_value(kHeaderNonce);
  rec.ts = ParseUnixSeconds(req.get_header_value(kHeaderTs));
  rec.counter = ParseCounter(req.get_header_value(kHeaderCounter));

  // Unknown paths take no fault, so a stray request does not use up one queued under kAny.
  std::optional<Fault> fault = ep == Endpoint::kAny ? std::nullopt : TakeFault(ep);
  rec.faulted = fault.has_value();
  if (fault && fault->delay.count() > 0) WaitDelay(fault->delay);

  Answer a;
  if (ep == Endpoint::kAny) {
    a = ErrorAnswer(404, "A_NOT_FOUND", "no such endpoint");
  } else if (fault && fault->ReplacesAnswer()) {
    // A body or oversize fault without a status goes out as 200. If several replacements are set,
    // oversize wins over the exact body, which wins over the error text; a bare status has an
    // empty body.
    a.status = fault->status != 0 ? fault->status : 200;
    if (fault->oversize_bytes > 0) {
      a.body = OversizeBody(fault->oversize_bytes);
    } else if (fault->body) {
      a.body = *fault->body;
    } else if (!fault->error.empty() || !fault->detail.empty()) {
      a = ErrorAnswer(a.status, fault->error, fault->detail);
    }
  } else {
    a = Process(ep, req);
    if (ep == Endpoint::kAccess && a.status == 200) {
      std::function<void(const Grant&)> hook;
      std::optional<Grant> given;
      {
        std::lock_guard lk(mu);
        // Hook and grant are copied out under the lock and used after it, so the hook can call
        // accessors that take mu.
        hook = on_grant;
        if (!grants.empty()) given = grants.back();
      }
      if (hook && given) hook(*given);
    }
    if ((ep == Endpoint::kAccess || ep == Endpoint::kRelease) && a.status / 100 == 2) {
      NotifyGrants();
    }
  }

  // Read after the delay and the processing, so "Date" shows when the answer goes out and not when
  // the request came in.
  int64_t now;
  {
    std::lock_guard lk(mu);
    now = NowUnixLocked();
  }
  // Only the header moves; the request has already been judged by the unshifted time.
  if (fault && fault->date_offset) now += fault->date_offset->count();
  res.set_header("Date", HttpDate(now));
  for (const auto& [k, v] : a.headers) res.set_header(k.c_str(), v);
  if (fault) {
    if (fault->retry_after) res.set_header("Retry-After", *fault->retry_after);
    // Applied last, so a script can also replace "Date" and "Retry-After". If a name is listed
    // twice, the later value stays.
    for (const auto& [k, v] : fault->headers) {
      res.headers.erase(k);
      res.headers.emplace(k, v);  // raw, so that hostile values go out as scripted
    }
  }
  if (fault && fault->hang_up) {
    res.status = 200;
    // The head promises kHangUpLength bytes, but the provider gives up before writing any, so the
    // client sees the connection end inside the body.
    res.set_content_provider(kHangUpLength, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    rec.status = 0;
  } else {
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, "application/json");
    rec.status = a.status;
    rec.error = a.error;
  }
  // The record is added and the count lowered under one lock, so a test that sees InFlight drop
  // also finds the record. Both happen before httplib writes the answer, so a client that has its
  // answer can look at Requests at once.
  std::lock_guard lk(mu);
  requests.push_back(std::move(rec));
  in_flight--;
}

void ApiDouble::Impl::NotifyGrants() {
  // Held through the call, so hook calls run one after another and an older list cannot arrive
  // after a newer one. The hook must therefore not call SetGrantHook.
  std::lock_guard hook_lk(hook_mu);
  if (!grant_hook) return;
  std::vector<Grant> active;
  {
    std::lock_guard lk(mu);
    for (const auto& g : grants) {
      if (g.Active()) active.push_back(g);
    }
  }
  grant_hook(active);
}

void ApiDouble::SetGrantHook(GrantHook hook) {
  {
    std::lock_guard lk(impl_->hook_mu);
    impl_->grant_hook = std::move(hook);
  }
  impl_->NotifyGrants();
}

// ---- accessors ----

int ApiDouble::Port() const {
  // Listen writes the port under this mutex, so reading it waits while a stop or resume is under
  // way.
  std::lock_guard lk(impl_->listen_mu);
  return impl_->port;
}
std::string ApiDouble::BaseUrl() const {
  return fmt::format("https://{}:{}", impl_->options.listen_address, Port());
}
std::string ApiDouble::Address() const {
  return fmt::format("{}:{}", impl_->options.listen_address, Port());
}
const std::string& ApiDouble::CaPem() const { return impl_->ca->CaPem(); }
const TestCa& ApiDouble::Tls() const { return *impl_->ca; }
const std::string& ApiDouble::NetworkId() const { return impl_->options.network_id; }
const Sealer& ApiDouble::GetSealer() const { return *impl_->sealer; }
std::vector<std::string> ApiDouble::TrustRootsBase64() const {
  return impl_->sealer->TrustRootsBase64();
}
const DoubleKeys& ApiDouble::Keys() const { return impl_->keys; }
base::Bytes ApiDouble::TenantSeed() const { return impl_->tenant->Seed(); }
base::Bytes ApiDouble::TenantPrivateKey() const { return impl_->tenant->PrivateKey64(); }
std::string ApiDouble::TenantPublicKeyBase64() const { return impl_->tenant->PublicKeyBase64(); }

// The first half is random and the second is the seed XORed with it: a seed byte 0x5C with random
// 0x3A gives 0x66, and 0x66 ^ 0x3A is 0x5C again. Each call draws new halves for the same seed.
std::pair<base::Bytes, base::Bytes> ApiDouble::TenantKeyHalves() const {
  base::Bytes a(kEd25519SeedSize);
  base::CryptoRandom().Fill(a);
  base::Bytes b = impl_->tenant->Seed();
  for (size_t i = 0; i < b.size(); ++i) b[i] ^= a[i];
  return {a, b};
}

// NowUnix takes mu and BaseUrl and Address take listen_mu, so the caller must hold neither.
std::string ApiDouble::Document(const CatalogSpec& spec) const {
  CatalogDefaults d{.network_id = impl_->options.network_id,
                    .now = NowUnix(),
                    .base_url = BaseUrl(),
                    .address = Address()};
  return CatalogDocument(spec, d);
}

base::Status ApiDouble::SetCatalog(const CatalogSpec& spec) {
  SetCatalogPayload(Document(spec));
  return {};
}

void ApiDouble::SetCatalogPayload(std::string payload) {
  // Sealing happens outside the lock. Payload, ETag and envelope are then replaced together, so a
  // reader holding mu cannot see a new envelope with an old tag.
  std::string env = impl_->sealer->Seal(payload);
  std::lock_guard lk(impl_->mu);
  impl_->payload = std::move(payload);
  // The tag is the first 32 hex digits of the envelope's SHA-256, in the quotes HTTP requires. It
  // is computed from env before the next line moves env away.
  impl_->etag = "\"" + Sha256Hex(env).substr(0, 32) + "\"";
  impl_->envelope = std::move(env);
}

// The payload is left alone, so CatalogPayload still returns the last document that was sealed.
void ApiDouble::SetEnvelope(std::string envelope) {
  std::lock_guard lk(impl_->mu);
  impl_->etag = "\"" + Sha256Hex(envelope).substr(0, 32) + "\"";
  impl_->envelope = std::move(envelope);
}
std::string ApiDouble::Envelope() const {
  std::lock_guard lk(impl_->mu);
  return impl_->envelope;
}
std::string ApiDouble::ETag() const {
  std::lock_guard lk(impl_->mu);
  return impl_->etag;
}
std::string ApiDouble::CatalogPayload() const {
  std::lock_guard lk(impl_->mu);
  return impl_->payload;
}

void ApiDouble::OnGrant(std::function<void(const Grant&)> hook) {
  std::lock_guard lk(impl_->mu);
  impl_->on_grant = std::move(hook);
}

void ApiDouble::SetGrantSettings(GrantSettings settings) {
  std::lock_guard lk(impl_->mu);
  impl_->grant_settings = std::move(settings);
}

void ApiDouble::SetClockOffset(std::chrono::seconds offset) {
  std::lock_guard lk(impl_->mu);
  impl_->clock_offset = offset;
}
int64_t ApiDouble::NowUnix() const {
  std::lock_guard lk(impl_->mu);
  return impl_->NowUnixLocked();
}

void ApiDouble::Script(Endpoint endpoint, Fault fault, int times) {
  // Zero and anything below kAlways are ignored, since a queued entry needs a positive count or
  // kAlways.
  if (times == 0 || times < kAlways) return;
  std::lock_guard lk(impl_->mu);
  impl_->scripts[endpoint].push_back(Impl::Scripted{std::move(fault), times});
}
void ApiDouble::ClearScripts() {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.clear();
}

std::vector<Device> ApiDouble::Devices() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Device> out;
  for (const auto& [id, d] : impl_->devices) out.push_back(d);
  return out;
}
std::optional<Device> ApiDouble::FindDevice(const std::string& device_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return std::nullopt;
  return it->second;
}
void ApiDouble::ForgetDevice(const std::string& device_id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return;
  // The key index goes first, because its key is read from the device entry that the next line
  // erases.
  impl_->device_by_key.erase(it->second.api_public_key);
  impl_->devices.erase(it);
  // The grants stay in the history, marked as released. The grant hook is not called here; it gets
  // the shorter list after the next successful access or release.
  for (auto& g : impl_->grants) {
    if (g.device_id == device_id) g.released = true;
  }
}
base::Status ApiDouble::SetLastCounter(const std::string& device_id, uint64_t counter) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return base::Fail("api double: no device " + device_id);
  it->second.last_counter = counter;
  return {};
}
std::vector<Grant> ApiDouble::Grants() const {
  std::lock_guard lk(impl_->mu);
  return impl_->grants;
}
std::vector<Grant> ApiDouble::ActiveGrants() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Grant> out;
  for (const auto& g : impl_->grants) {
    if (g.Active()) out.push_back(g);
  }
  return out;
}
std::vector<TelemetryLine> ApiDouble::TelemetryLines() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lines;
}
std::vector<TelemetryBatch> ApiDouble::TelemetryBatches() const {
  std::lock_guard lk(impl_->mu);
  return impl_->batches;
}
std::vector<RequestRecord> ApiDouble::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}
size_t ApiDouble::RequestCount(Endpoint endpoint) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->requests) {
    // kAny matches every record, so requests to unknown paths are counted in the total and cannot
    // be counted alone.
    if (endpoint == Endpoint::kAny || r.endpoint == endpoint) n++;
  }
  return n;
}
size_t ApiDouble::InFlight() const {
  std::lock_guard lk(impl_->mu);
  return impl_->in_flight;
}
// Requests still being answered are not affected: they add their records when they finish, and
// InFlight keeps its count.
void ApiDouble::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

}  // namespace kelbo::testbed
