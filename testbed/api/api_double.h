// A local double of the VPN service's HTTPS API, for tests and the demo: a real TLS server on
// loopback (ephemeral port, certificate from a test CA made at start) that serves a catalog it
// seals itself, verifies every signed POST like a strict service, keeps devices, grants and
// telemetry for inspection, and can be told to misbehave per endpoint.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelbo-engine/base/clock.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "testbed/api/catalog_spec.h"
#include "testbed/api/sealer.h"
#include "testbed/api/test_ca.h"

namespace kelbo::testbed {

// The window the service allows between a request's time and its own.
inline constexpr int64_t kAuthWindowSec = 300;

// Error codes the double answers with (the "error" of an error body).
inline constexpr const char* kErrCounterRegression = "A_AUTH_COUNTER_REGRESSION";
inline constexpr const char* kErrTimestamp = "A_AUTH_TIMESTAMP_SKEW";
inline constexpr const char* kErrBadSignature = "A_AUTH_BAD_SIGNATURE";
inline constexpr const char* kErrAuthMalformed = "A_AUTH_MALFORMED";
inline constexpr const char* kErrNonceReused = "A_AUTH_NONCE_REUSED";
inline constexpr const char* kErrDeviceUnknown = "A_DEVICE_UNKNOWN";
inline constexpr const char* kErrTunnelKeyConflict = "A_TUNNEL_KEY_CONFLICT";
inline constexpr const char* kErrBadRequest = "A_BAD_REQUEST";

enum class Endpoint { kBootstrap, kRegister, kAccess, kRelease, kTelemetry, kAny };
const char* EndpointPath(Endpoint e);  // "/v1/..."; "*" for kAny

// The seeds behind every key the double holds; persist them to keep a demo build valid.
struct DoubleKeys {
  std::array<base::Bytes, Sealer::kRootCount> root_seeds;
  base::Bytes working_seed;
  base::Bytes tenant_seed;

  static DoubleKeys Generate();
  std::string ToJson() const;
  static base::Result<DoubleKeys> FromJson(std::string_view text);
};

struct ApiDoubleOptions {
  std::string network_id = "kelbo-test";
  // The service's clock: request times are judged and "Date" is written by it. Real time when
  // null; must outlive the double.
  base::Clock* clock = nullptr;
  std::optional<DoubleKeys> keys{};  // fresh keys when absent
  int port = 0;                      // 0: an ephemeral port
  // The address to listen on (an IPv4 literal): loopback for unit tests, a namespace's own
  // address for tests that run the daemon elsewhere. The certificate covers it.
  std::string listen_address = "127.0.0.1";
  // Scope of the working key: the network id when empty, or e.g. "*".
  std::string working_key_network{};
  // Names the certificate covers besides "127.0.0.1" and "localhost" (say a name that does
  // not resolve, to send a client through its raw-address fallback).
  std::vector<std::string> extra_cert_names{};
  // Serve with this CA and certificate instead of making new ones, so that one CA vouches for
  // several doubles (a client walking its base addresses). It must cover the listen address.
  std::optional<TestCa> tls{};
};

// How access answers are made.
struct GrantSettings {
  std::vector<std::string> dns = {"100.64.0.1"};
  int64_t ttl_sec = 24 * 3600;  // "expires_at" = now + ttl
  int64_t ready_sec = 30;       // "ready_deadline" = now + ready
  bool tls_token = true;        // include "tls" with a bearer token
  int64_t tls_ttl_sec = 24 * 3600;
  std::string stealth = "off";
};

// One scripted misbehaviour. With nothing that replaces the answer (status, body, hang-up),
// the request is processed normally and only the delay and header changes apply.
struct Fault {
  int status = 0;       // answer this status instead of processing the request
  std::string error{};  // error body {"error", "detail"} when status is set
  std::string detail{};
  std::optional<std::string> body{};   // exact body (malformed JSON, a 200 of the wrong shape...)
  size_t oversize_bytes = 0;           // a body of this many bytes (a JSON object padded out)
  bool hang_up = false;                // send the head, then close the connection mid-body
  std::chrono::milliseconds delay{0};  // real time, before answering
  std::optional<std::chrono::seconds> date_offset{};  // "Date" = service time + offset
  std::optional<std::string> retry_after{};
  // Added or replaced, sent raw: control characters go out as scripted.
  std::vector<std::pair<std::string, std::string>> headers{};

  static Fault Status(int status, std::string error = {}, std::string detail = {});
  static Fault Body(int status, std::string body);
  static Fault Oversize(size_t bytes);
  static Fault HangUp();
  static Fault Delay(std::chrono::milliseconds d);
  static Fault DateOffset(std::chrono::seconds offset);
  bool ReplacesAnswer() const;
};
inline constexpr int kAlways = -1;

struct Device {
  std::string device_id;
  std::string account_code;
  std::string api_public_key;  // Base64 as registered
  std::string platform;
  std::string app_version;
  std::string os_version;
  uint64_t last_counter = 0;  // last accepted counter
  int registrations = 0;      // how often this key registered
  std::string tunnel_ip;      // assigned at the first access
};

struct Grant {
  std::string device_id;
  std::string tunnel_public_key;
  std::string tunnel_ip;
  std::vector<std::string> dns;
  int64_t issued_at = 0;
  int64_t expires_at = 0;
  int64_t ready_deadline = 0;
  std::string tls_token;  // empty when none
  int64_t tls_expires_at = 0;
  std::string stealth;
  bool released = false;  // by a release request
  bool replaced = false;  // by a later access answer to the same device
  bool Active() const { return !released && !replaced; }
};

struct TelemetryLine {
  std::string line_id;
  std::string batch_id;
  std::string device_id;
  std::string json;  // the line as received, re-serialised compactly
};

struct TelemetryBatch {
  std::string batch_id;
  std::string device_id;
  size_t lines = 0;
  size_t accepted = 0;
};

// Every request the double answered (or hung up on), in arrival order.
struct RequestRecord {
  Endpoint endpoint = Endpoint::kAny;
  std::string method;
  std::string path;
  int status = 0;     // 0 for a hang-up
  std::string error;  // the answer's "error", when the double made an error body
  std::string if_none_match;
  std::string device;  // X-Auth-* headers as sent
  std::string nonce;
  std::optional<int64_t> ts;
  std::optional<uint64_t> counter;
  std::string body;      // the request body
  bool faulted = false;  // a scripted fault applied
};

// Told of every grant in force (neither released nor replaced).
using GrantHook = std::function<void(const std::vector<Grant>& active)>;

class ApiDouble {
 public:
  // Makes the keys and the test CA, binds 127.0.0.1 and starts serving; the catalog is empty
  // (version 1, no nodes) until SetCatalog.
  static base::Result<std::unique_ptr<ApiDouble>> Start(ApiDoubleOptions options = {});
  ~ApiDouble();
  ApiDouble(const ApiDouble&) = delete;
  ApiDouble& operator=(const ApiDouble&) = delete;

  // Stops serving for good; waits for in-flight answers (delays are cut short).
  void Stop();

  // Connections are refused (the port is closed) until ResumeListening, on the same port.
  void StopListening();
  base::Status ResumeListening();
  bool Listening() const;

  int Port() const;
  std::string BaseUrl() const;  // "https://<listen address>:<port>"
  std::string Address() const;  // "<listen address>:<port>"
  const std::string& CaPem() const;
  const TestCa& Tls() const;
  const std::string& NetworkId() const;
  const Sealer& GetSealer() const;
  std::vector<std::string> TrustRootsBase64() const;
  const DoubleKeys& Keys() const;

  // The tenant key a build must carry to register against this double.
  base::Bytes TenantSeed() const;        // 32 bytes
  base::Bytes TenantPrivateKey() const;  // 64 bytes: seed, then public key
  std::string TenantPublicKeyBase64() const;
  // Two random 32-byte arrays whose byte-wise XOR is the tenant seed, as a build stores them.
  std::pair<base::Bytes, base::Bytes> TenantKeyHalves() const;

  // --- catalog ---
  // Seals the described catalog with the double's keys; the ETag follows the envelope bytes.
  base::Status SetCatalog(const CatalogSpec& spec);
  // Serves exactly these bytes (a hand-made or broken envelope).
  void SetEnvelope(std::string envelope);
  // Seals these payload bytes as they are (a document of the wrong shape, not JSON...).
  void SetCatalogPayload(std::string payload);
  // The document SetCatalog would seal, for hand-made envelopes.
  std::string Document(const CatalogSpec& spec) const;
  std::string Envelope() const;
  std::string ETag() const;
  std::string CatalogPayload() const;  // the document last sealed by SetCatalog

  // --- grants ---
  void SetGrantSettings(GrantSettings settings);
  // Called with every grant the double gives, before the answer goes out (a test bed adds the
  // device's tunnel key as a peer on its nodes here). Runs on the request's thread, outside the
  // double's locks; set it before clients call.
  void OnGrant(std::function<void(const Grant&)> hook);

  // Called with the grants in force after every successful access or release answer, before
  // that answer goes out (so a node accepts the device by the time the device hears of its
  // grant), and once at once. Runs on the answering thread, outside the double's state lock.
  void SetGrantHook(GrantHook hook);

  // --- clock ---
  // Moves the service's clock relative to its time source (both the checks and "Date").
  void SetClockOffset(std::chrono::seconds offset);
  int64_t NowUnix() const;

  // --- scripting ---
  // `times` answers of `endpoint` (kAny: whichever comes) follow `fault`; kAlways for every
  // one. Faults queue per endpoint in order; an endpoint's own queue goes before kAny's.
  void Script(Endpoint endpoint, Fault fault, int times = 1);
  void ClearScripts();

  // --- state ---
  std::vector<Device> Devices() const;
  std::optional<Device> FindDevice(const std::string& device_id) const;
  // The service forgets the device: its next request is answered 404.
  void ForgetDevice(const std::string& device_id);
  // Sets the last accepted counter (to provoke a counter regression).
  base::Status SetLastCounter(const std::string& device_id, uint64_t counter);
  std::vector<Grant> Grants() const;
  std::vector<Grant> ActiveGrants() const;
  std::vector<TelemetryLine> TelemetryLines() const;
  std::vector<TelemetryBatch> TelemetryBatches() const;
  std::vector<RequestRecord> Requests() const;
  size_t RequestCount(Endpoint endpoint) const;  // kAny: all
  // Requests that have arrived and are not answered yet (e.g. held by a scripted delay).
  size_t InFlight() const;
  void ClearRequests();

  struct Impl;
  // Only Start makes one.
  class PassKey {
    friend class ApiDouble;
    PassKey() = default;
  };
  ApiDouble(PassKey, std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbo::testbed
