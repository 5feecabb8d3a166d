/*
 * Turns one watchdog tick into a list of actions and the next watch state, without carrying
 * anything out. A late tick restarts the clocks and ends there; any other updates the handshake
 * mark and traffic counters, then takes one branch: grace, forced recovery, healthy, or the
 * problem rules. The caller has to keep the returned state, since spacing, step counts and the
 * start of a stale episode live in it. hardRunning and lastHard are read but not written here, so
 * they must be kept current outside.
 */
#include "kelbo-engine/core/watch_rules.h"

#include <fmt/format.h>

#include <optional>

#include "kelbo-engine/core/time_text.h"

namespace kelbo::core {

namespace {
using namespace std::chrono_literals;
using Kind = WatchAction::Kind;

constexpr auto kLateTick = 20s;
constexpr auto kSuspicionSpacing = 120s;
constexpr auto kStaleAwake = 180s;
constexpr auto kStepSpacing = 20s;
constexpr int kSoftSteps = 2;
constexpr auto kSilenceAwake = 300s;
constexpr auto kDeadAfter = 300s;
constexpr auto kHardSpacing = 60s;

int64_t Secs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The rules for a tick that is past its grace and has no forced recovery pending, and whose
// handshake is old or missing.
void judgeProblem(Watch& w, const TunnelStats& st, Watch::Time now,
                  std::optional<std::chrono::nanoseconds> age,
                  std::optional<std::chrono::nanoseconds> awake, bool txGrew, bool rxGrew,
                  bool sentSince, std::vector<WatchAction>& out) {
  const int64_t age_s = age ? Secs(*age) : 0;
  const int64_t awake_s = awake ? Secs(*awake) : 0;
  if (txGrew && (!IsSet(w.lastCatalog) || now - w.lastCatalog >= kSuspicionSpacing)) {
    w.lastCatalog = now;
    out.push_back({.kind = Kind::kSuspicion, .ageS = age_s});
  }
  // Any bytes received since the last tick make this tick not stale, whatever the handshake age. A
  // missing awake time counts as overdue.
  const bool stale = sentSince && txGrew && !rxGrew && (!awake || *awake > kStaleAwake);
  if (stale) {
    if (!IsSet(w.staleSince)) {
      w.staleSince = now;
      out.push_back({.kind = Kind::kRecovering});
    }
    // If the tunnel stays stale with a tick every 5 s, step 1 comes at 0 s, step 2 at 20 s and the
    // hard recovery at 40 s. The count then stays at 2, so later steps are hard too until the
    // episode is reset.
    if (!w.hardRunning && (!IsSet(w.lastRecover) || now - w.lastRecover >= kStepSpacing)) {
      w.lastRecover = now;
      if (w.soft == kSoftSteps) {
        out.push_back({.kind = Kind::kHardAfterSoft,
                       .reason = fmt::format("hard-recover after {} soft", w.soft)});
      } else {
        out.push_back({.kind = Kind::kSoftStep, .step = ++w.soft, .ageS = age_s});
      }
    }
  }
  const bool silent = !awake || *awake > kSilenceAwake;
  // Catches a flat tick after earlier sending: with 1000 bytes sent in total and a mark of 500,
  // sentSince holds though txGrew does not. Excluding stale keeps a second recovery from joining
  // the step chosen above.
  if (silent && !stale && !w.hardRunning &&
      (!IsSet(w.lastHard) || now - w.lastHard > kHardSpacing) && sentSince) {
    if (!IsSet(w.staleSince)) w.staleSince = now;
    out.push_back({.kind = Kind::kHardSilent,
                   .ageS = age_s,
                   .awakeS = awake_s,
                   .sent = st.TxBytes - w.txMark,
                   .reason = fmt::format("hard-recover: no handshake for {}s", awake_s)});
  }
  if (silent && !sentSince && !w.idleNoted) {
    w.idleNoted = true;
    out.push_back({.kind = Kind::kIdle, .ageS = age_s, .awakeS = awake_s});
  }
  // An episode opened in this same tick has length zero, so death needs a later one. It can be
  // reported beside a recovery step.
  if (IsSet(w.staleSince) && now - w.staleSince > kDeadAfter && !w.hardRunning && sentSince) {
    const int64_t stale_s = Secs(now - w.staleSince);
    out.push_back({.kind = Kind::kDeath,
                   .staleS = stale_s,
                   .sent = st.TxBytes - w.txMark,
                   .reason = fmt::format("no recovery in {}s", stale_s)});
  }
}
}  // namespace

// The text is built before the reset because it reports the old values. The grace, a pending
// forced recovery and the spacing times survive, so a forced recovery waits for a later tick.
std::string RebaseWatch(Watch& w, const TunnelStats& st, Watch::Time now) {
  auto age = st.HandshakeAge(now);
  std::string text =
      fmt::format("stale_since={} soft={} tx={} handshake_age={}s → clocks restarted",
                  Bool(IsSet(w.staleSince)), w.soft, st.TxBytes, age ? Secs(*age) : 0);
  w.lastTick = now;
  w.wokeAt = now;
  w.staleSince = {};
  w.soft = 0;
  w.idleNoted = false;
  w.hsSeen = st.LastHandshake;
  w.txMark = st.TxBytes;
  w.lastTx = st.TxBytes;
  w.lastRx = st.RxBytes;
  return text;
}

WatchStep DecideWatch(Watch w, const TunnelStats& st, Watch::Time now) {
  WatchStep step;
  auto& out = step.actions;
  const auto age = st.HandshakeAge(now);
  if (IsSet(w.lastTick) && now - w.lastTick > kLateTick) {
    // A late tick means the machine slept: nothing it saw may count as staleness.
    std::string gap = fmt::format("gap={}s", Secs(now - w.lastTick));
    std::string text = RebaseWatch(w, st, now);
    out.push_back({.kind = Kind::kAsleep, .reason = std::move(gap), .detail = std::move(text)});
    step.next = std::move(w);
    return step;
  }
  w.lastTick = now;
  if (st.LastHandshake != w.hsSeen) {
    w.hsSeen = st.LastHandshake;
    // Bytes sent up to this tick no longer count as sent since the handshake.
    w.txMark = st.TxBytes;
    w.idleNoted = false;
  }
  // Counters that went backwards belong to a new device: start counting again from them.
  if (st.TxBytes < w.txMark || st.TxBytes < w.lastTx) {
    w.txMark = st.TxBytes;
    w.lastTx = st.TxBytes;
    w.lastRx = st.RxBytes;
  }
  const uint64_t prevTx = w.lastTx, prevRx = w.lastRx;
  w.lastTx = st.TxBytes;
  w.lastRx = st.RxBytes;
  const bool txGrew = st.TxBytes > prevTx;
  const bool rxGrew = st.RxBytes > prevRx;
  const bool sentSince = st.TxBytes > w.txMark;
  // Age since the handshake, or since the wake when the handshake predates it.
  std::optional<std::chrono::nanoseconds> awake = age;
  // A handshake 400 s old and a wake 100 s ago give 100 s, so time asleep does not count towards
  // the stale and silent limits.
  if (IsSet(w.wokeAt) && (!st.HasHandshake() || st.LastHandshake < w.wokeAt))
    awake = now - w.wokeAt;

  if (now < w.graceUntil) {
    // Bytes sent during the grace are kept out of later judgement; a forced recovery stays pending
    // meanwhile.
    w.txMark = st.TxBytes;
  } else if (!w.forceHard.empty() && !w.hardRunning) {
    out.push_back({.kind = Kind::kForcedHard, .reason = std::move(w.forceHard)});
    // A moved-from string has an unspecified value, so it is emptied explicitly to keep the
    // request from firing twice.
    w.forceHard.clear();
    if (!IsSet(w.staleSince)) w.staleSince = now;
  } else if (age && *age < kHealthyBelow) {
    if (IsSet(w.staleSince))
      out.push_back({.kind = Kind::kHealthy, .step = w.soft, .ageS = Secs(*age)});
    w.staleSince = {};
    w.soft = 0;
  } else {
    judgeProblem(w, st, now, age, awake, txGrew, rxGrew, sentSince, out);
  }
  step.next = std::move(w);
  return step;
}

}  // namespace kelbo::core
