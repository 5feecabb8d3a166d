// The home screen's rules, apart from their effects: each takes what the holder knows (the
// state the repository reported, the readings of the monotonic and wall clocks, counters) and
// answers what the person is shown or what happens next. Nothing here starts a timer, writes a
// preference or a log line, so every rule can be tried as a table of cases; HomeCubit applies
// the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kelbo/core/update/update_manifest.h"
#include "kelbo/domain/vpn/vpn_models.h"
#include "kelbo/toolkit/clock.h"

namespace kelbo::app::home_rules {

// ---- The error held back while the tunnel may recover ----

// While the repository retries on its own, an error it reports reads as "connecting" for this
// long; only then, or when nothing is retrying, is it shown.
inline constexpr toolkit::Duration kErrorGrace = std::chrono::seconds(15);

struct ErrorHold {
  VpnConnectionState shown;  // the state the person sees
  bool startGrace = false;   // the error is held back: start the grace unless it runs already
  bool endGrace = false;     // the tunnel is up: a running grace has nothing left to hold back
  bool operator==(const ErrorHold&) const = default;
};

// `errorNow`: the error is to be shown at once (the grace ran out, or the dial was refused
// before anything could retry).
ErrorHold HoldBackError(VpnConnectionState reported, bool errorNow);

// When the grace runs out with the holder showing `shown`, whether the error is surfaced.
bool GraceSurfacesError(VpnConnectionState shown);

// Whether a dial the person started is over once `reported` arrives.
bool DialSettles(VpnConnectionState reported, bool errorNow);

// ---- The minimum time a disconnect is shown ----

inline constexpr toolkit::Duration kMinDisconnectShown = std::chrono::seconds(3);

// How much longer the disconnect must stay on screen when the tunnel is down at `now`, having
// started to go down at `startedAt` (monotonic readings); nothing when the minimum is reached
// or no disconnect was seen starting.
std::optional<toolkit::Duration> DisconnectHoldLeft(std::optional<toolkit::Duration> startedAt,
                                                    toolkit::Duration now);

// Whether the start of a disconnect is still remembered once `shown` is on screen.
bool KeepsDisconnectStart(VpnConnectionState shown);

// ---- The spacing of error alerts ----

inline constexpr toolkit::Duration kErrorAlertSpacing = std::chrono::seconds(5);

// Whether an error alert may be raised at `now`, the last one having been at `lastAlertAt`
// (monotonic readings).
bool ErrorAlertDue(std::optional<toolkit::Duration> lastAlertAt, toolkit::Duration now);

// ---- The redial when the network answers again ----

inline constexpr toolkit::Duration kRedialDelay = std::chrono::seconds(3);
inline constexpr int kRedialChecks = 5;

struct RedialArming {
  bool offline = false;   // the error came from the network going away
  bool redial = false;    // dial again once the network answers
  bool checkNow = false;  // the interfaces are up: start checking without waiting for them
  bool operator==(const RedialArming&) const = default;
};

// After an error alert: `failure` the failure shown, `interfacesLost` whether the network
// under the tunnel is gone, `stillWanted` whether the person still wants the tunnel up.
RedialArming ArmRedial(const std::optional<VpnFailure>& failure, bool interfacesLost,
                       bool stillWanted);

// Before a redial check asks the network: why the redial is dropped, or nothing when it stands.
std::optional<std::string> RedialDropReason(VpnConnectionState shown, bool stillWanted,
                                            bool hasServer);

enum class RedialVerdict {
  reconnect,             // the network answers: dial
  checkAgain,            // not yet: check again after kRedialDelay
  waitForNetworkChange,  // the checks are spent: only a network change starts them again
};

// After check `n` (from 1) found the network answering or not.
RedialVerdict AfterRedialCheck(bool online, int n);

// ---- "No internet" for a tunnel that carries nothing ----

inline constexpr toolkit::Duration kReachProbeInterval = std::chrono::seconds(15);

struct ReachWatch {
  int misses = 0;     // probes in a row that got nowhere
  bool lost = false;  // the probes say the tunnel carries nothing
  bool operator==(const ReachWatch&) const = default;
};

struct ReachStep {
  ReachWatch next;
  bool regained = false;  // it carried nothing and now carries traffic again
  bool lostNow = false;   // this probe made it carry nothing
  bool operator==(const ReachStep&) const = default;
};

ReachStep AfterReachProbe(ReachWatch watch, bool reaches);

// What the person reads as "no internet": the network under the tunnel is gone, or the tunnel
// carries nothing.
inline bool NoInternet(bool interfacesLost, bool probeLost) { return interfacesLost || probeLost; }

// ---- The session clock ----

inline constexpr toolkit::Duration kSessionTick = std::chrono::seconds(1);

// Whole seconds since the session started; never negative, so a wall clock set back shows 0.
int64_t SessionSeconds(std::optional<toolkit::AppClock::WallTime> startedAt,
                       toolkit::AppClock::WallTime now);

// The value after a tick: recomputed from the stored start, so that a stalled loop or a
// suspend never makes it drift; counted on from `shown` when no start is stored.
int64_t SessionTick(std::optional<toolkit::AppClock::WallTime> startedAt,
                    toolkit::AppClock::WallTime now, int64_t shown);

// Whether `shown` ends the session, so that the clock starts again from 0.
bool SessionEnds(VpnConnectionState shown);

// ---- The update offer, once per build ----

enum class UpdateOffer {
  none,            // nothing newer, or no build number to remember
  alreadyOffered,  // this build was offered before
  offer,
};

UpdateOffer OfferUpdate(const UpdateStatus& status, std::optional<int64_t> offeredBuild);

}  // namespace kelbo::app::home_rules
