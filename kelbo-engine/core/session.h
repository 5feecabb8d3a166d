// One connection from Connect to its single teardown, with its run loop, its watchdog and the
// node leave.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/core/attempt.h"
#include "kelbo-engine/core/outcome.h"
#include "kelbo-engine/core/state.h"
#include "kelbo-engine/core/tunnel.h"
#include "kelbo-engine/core/watch_rules.h"
#include "kelbo-engine/hub/access.h"
#include "kelbo-engine/ladder/link.h"
#include "kelbo-engine/ladder/round.h"

namespace kelbo::core {

class SessionHost;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionHost& e, std::string id, Request req);

  const std::string id;

  // The pipeline (connect.cpp, climb.cpp): nullopt when the session connected.
  std::optional<Failure> connect();

  // Lifecycle (session.cpp).
  void requestStop(const std::string& reason);
  std::string stopReason();
  void stop(const std::string& reason);
  void teardown(const std::string& reason, bool user_stop);
  void run();
  void confirmAlive();
  void fail(const Failure& f, const std::string& cause);
  bool ended() const { return ctx.Done(); }

  // Runs `fn` on a task of its own that keeps the session alive.
  void spawn(std::function<void(std::shared_ptr<Session>)> fn);

  // What others read of it.
  struct Current {
    catalog::Node node;
    std::shared_ptr<TunnelApi> tunnel;
    std::string path;
    int64_t port = 0;
    std::shared_ptr<ladder::Link> link;
  };
  Current current();
  TunnelStats stats();
  hub::Access grant();
  void setGrant(const hub::Access& g);
  int64_t uptime();
  const Request& request() const { return req; }
  bool stoppedByUser() const { return userStopped; }
  std::string attemptID();
  // Connected and not stopped.
  bool isEstablished();
  // The climb won: the session and its attempt are established now, which it answers.
  std::chrono::system_clock::time_point markEstablished(Attempt& a);

  // The watchdog (watchdog.cpp).
  void watchTick();
  void softRecover(int step);
  void hardRecover(const std::string& reason);
  void onWake(const std::string& reason);
  void onNetworkChange(const std::string& type);
  void checkCatalog(const base::Context& ctx, const std::string& reason);
  void forceHard(const std::string& reason);
  void grace();
  void markHealthy();
  void die(const std::string& reason);
  // Moves the session off node `n`, which the catalog retired.
  void leave(const base::Context& ctx, std::shared_ptr<const catalog::Catalog> cat,
             const catalog::Node& n);

 private:
  friend struct SessionInternals;

  // Fixed after creation (only_tls may be cleared when the pipeline starts).
  SessionHost& e;
  Request req;
  const std::chrono::system_clock::time_point started;
  const base::Context ctx;  // the session's own, cancelled by every stop request

  // Lock order: opMu before mu. opMu is held across network work (teardown, reconnects, moves,
  // recoveries); mu only for short field access and innermost: nothing else is taken while it
  // is held (the tunnel's port report takes it from inside the device's rebind).
  std::mutex opMu;
  std::mutex mu;
  // Orders marker writes against the teardown's removal, so a marker is never left behind by a
  // write that raced the stop. Taken after opMu and never with mu held.
  std::mutex markerMu;
  std::string stopWhy;
  bool stopped = false;
  std::atomic<bool> userStopped{false};  // set by a disconnect before it requests the stop
  std::shared_ptr<Attempt> att;
  hub::Access access;
  std::shared_ptr<TunnelApi> tunnel;
  std::string tunAddress;  // the address the live interface was opened with
  catalog::Node node;
  std::string path;
  int64_t port = 0;
  std::shared_ptr<ladder::Link> link;
  bool linkGaveUp = false;
  std::chrono::system_clock::time_point established{};
  std::map<std::string, catalog::TLSEntry> seenTLS;
  struct {
    int failures = 0;
    int64_t catalogVersion = -1;
    int64_t reportedNone = -1;
    bool running = false;
  } leaving;
  Watch w;

  // The run loop's pace; tests shorten it.
  std::chrono::nanoseconds tickEvery = std::chrono::seconds(5);
  std::chrono::nanoseconds minuteEvery = std::chrono::seconds(60);

  ClimbResult climb(std::shared_ptr<const catalog::Catalog> cat, std::vector<catalog::Node> cands,
                    const std::shared_ptr<Attempt>& a,
                    std::chrono::system_clock::time_point deadline, bool recovering);
  struct RefreshedTLS {
    std::optional<catalog::TLSEntry> tls;
    std::string token;
    bool changed = false;
  };
  RefreshedTLS refreshTLS(const base::Context& ctx, const std::string& stage,
                          const std::string& node_id, const std::string& token);
  std::optional<catalog::TLSEntry> knownTLS(const std::string& node_id);

  // The climb's steps after a knock answered (climb.cpp).
  struct Keys {
    base::Bytes own, peer;
  };
  struct BringUp {
    std::shared_ptr<TunnelApi> tunnel;
    std::string failure;  // "handshake" when the live tunnel could not move to the node
    std::optional<base::Error> startError;
    bool cancelled = false;
  };
  BringUp bringUp(const catalog::Catalog& cat, const catalog::Node& node, const Keys& keys,
                  const ladder::Outcome& out, Attempt& a);
  bool awaitFirstHandshake(TunnelApi& t, const catalog::Catalog& cat, const catalog::Node& node,
                           const ladder::Outcome& out, std::chrono::system_clock::time_point since,
                           Attempt& a);
  // "" when the tunnel proved useful, else "no_data" or "dns_failed".
  std::string verify(TunnelApi& t, const catalog::Node& node, const ladder::Outcome& out,
                     Attempt& a);

  void minuteWork(bool memory_line);
  void fiveMinuteWork();
  void onLinkBroken();
  void saveMarker();
  base::Result<base::Bytes> tunnelKey();
  void adopt(const catalog::Node& n, const ladder::Outcome& out);
  void waitQuiet();
  // A newer grant gave another tunnel address than the live interface's.
  bool addressMoved();
  // Waits of the session that belong to its own rules (the leave's delay and quiet windows),
  // on the engine's clock: true when the whole duration passed.
  bool pause(std::chrono::nanoseconds d);
  bool beginHard();
  void endHard();
  void applyWatch(const WatchAction& a, const Current& cur, bool offline);
  void reconnectLink();
  void reportMove(const std::string& from, const std::string& to, const std::string& result,
                  int64_t gap_ms);
  std::string nodeKey(const catalog::Node& n) const;
  std::vector<catalog::Node> recoveryNodes(const catalog::Catalog& cat);
  std::optional<catalog::Node> findCurrent(const catalog::Catalog& cat, const catalog::Node& cur);
};

// The climb's next node: untried candidates first; with `prefer_tls`, once a round has
// been tried, untried ones with a TLS entry before the others. The first candidate when every
// one has been tried.
const catalog::Node& NextNode(const std::vector<catalog::Node>& cands, const catalog::KeySet& tried,
                              bool prefer_tls);

// "[id1 id2 ...]", for log lines.
std::string JoinIDs(const std::vector<catalog::Node>& nodes);

// Sleeps `d` under `ctx`: true when the whole duration passed.
bool sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d);

}  // namespace kelbo::core
