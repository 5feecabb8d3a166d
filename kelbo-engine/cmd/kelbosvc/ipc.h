// The daemon's local socket: one JSON call and one reply per connection, or one subscription
// that receives a notice for every state change.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/core/state.h"

namespace kelbo::svc {

// The calls that go to the connection engine as they are: the host adds nothing to them, so
// the socket's commands reach the engine directly.
class EngineCalls {
 public:
  virtual ~EngineCalls() = default;
  virtual core::Vpn2State State() = 0;
  virtual base::Status RefreshCatalog(const base::Context& ctx, bool forced) = 0;
  // {"version", "countries", "chains"} of the unexpired cached catalog, if any.
  virtual std::optional<base::Json> CatalogSummary() = 0;
  virtual void Release(const base::Context& ctx) = 0;
  virtual base::Result<int> FlushTelemetry(const base::Context& ctx) = 0;
  virtual void Note(const std::string& name, const std::map<std::string, std::string>& params) = 0;
  virtual void AppAttempt(const std::string& outcome, const std::string& stage,
                          const std::string& code, const std::string& text, bool kill_switch) = 0;
  virtual std::optional<core::Vpn2State> HolderState() = 0;
  virtual std::optional<core::Request> LastRequest() = 0;
};

// What the socket's commands reach: the host's own operations, and the engine for the rest.
// The daemon host implements it over the engine, the network glue and the file log; tests give
// a fake.
class IpcHost {
 public:
  virtual ~IpcHost() = default;
  virtual EngineCalls& Engine() = 0;
  // Blocks until the engine's connect has ended; an error may carry a Vpn2Failure.
  virtual base::Status Connect(const core::Request& req) = 0;
  virtual void Disconnect(const std::string& reason) = 0;
  virtual base::Json KillSwitchStatus() = 0;
  virtual base::Status SetKillSwitch(bool on) = 0;
  virtual std::string LogTail(int64_t max) = 0;
  virtual base::Json Version() = 0;
  // A warning line for the daemon's log.
  virtual void Warn(const std::string& line) = 0;
  // An info line for the daemon's log.
  virtual void Info(const std::string& line) = 0;
};

struct IpcOptions {
  std::filesystem::path dir = "/run/kelbo";
  std::string name = "vpn2.sock";
  std::chrono::milliseconds call_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  // A subscriber whose oldest unsent notice is older than this is dropped.
  std::chrono::milliseconds subscriber_lag{10'000};
  size_t max_line = 64 * 1024;
  // Notices waiting for one subscriber, in bytes; beyond it the subscriber is not reading and
  // is dropped. The notices themselves are shared by every subscriber's queue.
  size_t max_queued_bytes = 1024 * 1024;
  // Long replies (a log tail of up to 2 MiB) to users other than root that wait for their
  // readers at once, in bytes; a long reply past it is refused as busy.
  size_t max_reply_bytes = 32 * 1024 * 1024;
  // Connections open at once. Any local user may connect, so one user gets only a share and
  // all users together a bounded number; root's connections are never refused, so the
  // daemon's own administrator always gets through (the unit's descriptor limit leaves room).
  size_t max_per_user = 32;
  // A user's first few connections are always served (up to max_all_users), so that no group
  // of users can shut out one who holds only a few; the ones beyond them share this pool.
  size_t reserved_per_user = 4;
  size_t max_connections = 256;
  // Every user but root together, reserved places included: the descriptors and threads the
  // unit's limits must hold.
  size_t max_all_users = 512;
};

class IpcServer {
 public:
  IpcServer(IpcHost& host, IpcOptions opts = {});
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  base::Status Listen();
  // Closes the listener and every subscription; commands in flight finish on their own.
  void Close();
  // Queues a notice for every subscriber and returns at once.
  void Broadcast(const std::string& event, const base::OrderedJson& data);

  std::filesystem::path SocketPath() const { return opts_.dir / opts_.name; }
  size_t Subscribers() const;
  // Connections of users other than root being served now.
  size_t Connections() const;

  struct Shared;

 private:
  IpcOptions opts_;
  std::shared_ptr<Shared> shared_;
};

// Exposed for the fuzzer and tests: runs one call line of the user `caller` and returns the
// reply line (without the newline). A "subscribe" call is not handled here.
std::string HandleCallLine(IpcHost& host, const std::string& line, uid_t caller = 0);

// The line a subscriber receives for one notice, with its newline.
std::string NoticeLine(const std::string& event, const base::OrderedJson& data);

}  // namespace kelbo::svc
