// Internals of ApiDouble shared by its listener (api_double.cpp) and its service logic
// (service.cpp). Not for use outside this directory.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testbed/api/api_double.h"
#include "testbed/api/test_ca.h"

namespace kelbo::testbed {

// Largest request body the service reads; telemetry batches stay far below it.
inline constexpr size_t kMaxRequestBody = 8 * 1024 * 1024;

struct Answer {
  int status = 200;
  std::string body;
  std::string error;  // "error" of an error body, for the request log
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer ErrorAnswer(int status, std::string error, std::string detail);

struct ApiDouble::Impl {
  ApiDoubleOptions options;
  DoubleKeys keys;
  std::optional<Sealer> sealer;
  std::optional<Ed25519Key> tenant;
  std::optional<TestCa> ca;
  base::Clock* clock = nullptr;

  // Listener. Lock order: listen_mu is taken alone or before mu, never after it; it is held
  // across starting and joining the server thread, never by a request handler.
  mutable std::mutex listen_mu;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listen_thread;
  int port = 0;
  bool stopped = false;

  // Scripted delays wait here; StopListening and Stop cut them short by bumping the
  // generation. Taken alone.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  uint64_t wake_generation = 0;

  // Service state. Innermost lock: held only for in-memory work, never across I/O or waits.
  mutable std::mutex mu;
  std::chrono::seconds clock_offset{0};
  std::string envelope;
  std::string etag;
  std::string payload;
  GrantSettings grant_settings;
  std::function<void(const Grant&)> on_grant;
  std::map<std::string, Device> devices;             // by device id
  std::map<std::string, std::string> device_by_key;  // API public key -> device id
  std::vector<Grant> grants;
  uint32_t next_ip_index = 2;             // 100.64.0.0 and .1 stay for the network and its resolver
  std::map<std::string, int64_t> nonces;  // identity + "|" + nonce -> service time seen
  std::vector<TelemetryLine> lines;
  std::set<std::string> line_ids;
  std::vector<TelemetryBatch> batches;
  std::vector<RequestRecord> requests;
  struct Scripted {
    Fault fault;
    int remaining = 1;  // kAlways: never runs out
  };
  std::map<Endpoint, std::deque<Scripted>> scripts;
  size_t in_flight = 0;

  int64_t NowUnixLocked() const;

  // The grant hook. Lock order: hook_mu before mu. Held across the hook's call, so that
  // overlapping access answers reach it one at a time, each with the grants as they stand.
  std::mutex hook_mu;
  GrantHook grant_hook;  // guarded by hook_mu
  void NotifyGrants();

  // service.cpp; each takes mu itself.
  Answer Process(Endpoint ep, const httplib::Request& req);
  Answer Bootstrap(const httplib::Request& req);
  Answer Register(const httplib::Request& req, int64_t now);
  Answer Access(const Device& device, const httplib::Request& req, int64_t now);
  Answer Release(const Device& device, const httplib::Request& req);
  Answer Telemetry(const Device& device, const httplib::Request& req);
  std::string AllocateTunnelIp();

  // api_double.cpp
  void Serve(Endpoint ep, const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> TakeFault(Endpoint ep);
  void WaitDelay(std::chrono::milliseconds d);
  base::Status Listen(int bind_port);
  void StopServer();
};

}  // namespace kelbo::testbed
