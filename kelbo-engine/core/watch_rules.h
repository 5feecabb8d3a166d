// The watchdog's decision, apart from its effects: given the watch's clocks and counters, the
// tunnel's statistics and the time of the tick, what the tick must do. It touches nothing but
// the watch state it is handed, so every rule can be tried as a table of cases; the session
// applies the actions (log lines, state changes, recoveries) after its lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kelbo-engine/core/tunnel.h"

namespace kelbo::core {

// The watchdog's clocks and counters. Times are wall-clock times: the time a machine spent
// asleep counts as elapsed. The epoch means "not set".
struct Watch {
  using Time = std::chrono::system_clock::time_point;
  Time lastTick{};
  uint64_t lastRx = 0, lastTx = 0;
  Time graceUntil{};
  Time staleSince{};
  int soft = 0;
  Time lastRecover{};
  Time lastCatalog{};
  bool hardRunning = false;
  Time lastHard{};
  std::string forceHard;
  Time hsSeen{};
  uint64_t txMark = 0;
  Time wokeAt{};
  bool idleNoted = false;
};

struct WatchAction {
  enum class Kind {
    kAsleep,      // the tick came late: the machine slept; clocks restarted
    kForcedHard,  // a hard recovery someone asked for
    kHealthy,     // healthy again after a stale episode
    kSuspicion,   // old handshake while sending: re-read the catalog
    kRecovering,  // a stale episode begins: publish "recovering"
    kSoftStep,    // soft recovery step `step`
    kHardAfterSoft,
    kHardSilent,  // no handshake for long while sending
    kIdle,        // old handshake but nothing sent: not stale
    kDeath,       // no recovery within the episode's limit
  };
  Kind kind;
  int step = 0;          // kSoftStep: 1 or 2; kHealthy: soft steps taken
  int64_t ageS = 0;      // handshake age in seconds
  int64_t awakeS = 0;    // handshake age, or time since the wake when that is shorter
  int64_t staleS = 0;    // kDeath: length of the stale episode
  uint64_t sent = 0;     // bytes sent since the last handshake
  std::string reason{};  // recovery reason, or the late tick's gap
  std::string detail{};  // kAsleep: what the restart of the clocks dropped
  bool operator==(const WatchAction&) const = default;
};

struct WatchStep {
  Watch next;
  std::vector<WatchAction> actions;
};

// A handshake younger than this is healthy.
inline constexpr std::chrono::seconds kHealthyBelow{150};

WatchStep DecideWatch(Watch w, const TunnelStats& st, Watch::Time now);

// Restarts the watch's clocks after a sleep; returns the log text describing what was dropped.
std::string RebaseWatch(Watch& w, const TunnelStats& st, Watch::Time now);

}  // namespace kelbo::core
