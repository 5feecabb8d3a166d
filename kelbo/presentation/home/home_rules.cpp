/*
 * Pure decisions for the home screen, each computed from its arguments alone. Nothing is kept
 * between calls, so the caller stores start times, check numbers and the ReachWatch and passes
 * them in again. An error runs through several rules in turn: it is held back, surfaced when the
 * grace ends, spaced from the last alert, and finally judged for a redial.
 */
#include "kelbo/presentation/home/home_rules.h"

#include <algorithm>

namespace kelbo::app::home_rules {

using S = VpnConnectionState;

ErrorHold HoldBackError(VpnConnectionState reported, bool errorNow) {
  if (reported == S::error && !errorNow) return {.shown = S::connecting, .startGrace = true};
  return {.shown = reported, .endGrace = reported == S::connected};
}

bool GraceSurfacesError(VpnConnectionState shown) { return shown != S::connected; }

bool DialSettles(VpnConnectionState reported, bool errorNow) {
  // An error that is still held back leaves the dial open, because the tunnel may yet come up.
  return reported == S::connected || reported == S::disconnected ||
         (reported == S::error && errorNow);
}

std::optional<toolkit::Duration> DisconnectHoldLeft(std::optional<toolkit::Duration> startedAt,
                                                    toolkit::Duration now) {
  if (!startedAt) return std::nullopt;
  const toolkit::Duration left = kMinDisconnectShown - (now - *startedAt);
  // Down after 1 s leaves 3 - 1 = 2 s. Exactly 3 s leaves zero and counts as reached, so no empty
  // hold is started.
  if (left <= toolkit::Duration::zero()) return std::nullopt;
  return left;
}

bool KeepsDisconnectStart(VpnConnectionState shown) {
  return shown == S::disconnecting || shown == S::disconnected;
}

bool ErrorAlertDue(std::optional<toolkit::Duration> lastAlertAt, toolkit::Duration now) {
  return !lastAlertAt || now - *lastAlertAt >= kErrorAlertSpacing;
}

RedialArming ArmRedial(const std::optional<VpnFailure>& failure, bool interfacesLost,
                       bool stillWanted) {
  RedialArming a;
  // Either sign is enough: an offline failure with the interfaces up, or lost interfaces with any
  // failure or none.
  a.offline = (failure && failure->stage() == VpnFailureStage::offline) || interfacesLost;
  a.redial = a.offline && stillWanted;
  // With the interfaces gone, the network-back event starts the checks.
  a.checkNow = a.redial && !interfacesLost;
  return a;
}

std::optional<std::string> RedialDropReason(VpnConnectionState shown, bool stillWanted,
                                            bool hasServer) {
  // The state is tested first, so a tunnel that moved on by itself is the reason given even when
  // others apply.
  if (shown != S::error) return "the tunnel is " + std::string(name(shown)) + " now";
  if (!stillWanted) return std::string("the tunnel was turned off meanwhile");
  if (!hasServer) return std::string("there is no server to redial");
  return std::nullopt;
}

RedialVerdict AfterRedialCheck(bool online, int n) {
  if (online) return RedialVerdict::reconnect;
  // With five checks, n = 4 asks for another and n = 5 ends the round.
  if (n < kRedialChecks) return RedialVerdict::checkAgain;
  return RedialVerdict::waitForNetworkChange;
}

ReachStep AfterReachProbe(ReachWatch watch, bool reaches) {
  ReachStep step{.next = watch};
  if (reaches) {
    step.next.misses = 0;
    // Read from the old watch, because the next line clears the flag in the new one.
    step.regained = watch.lost;
    step.next.lost = false;
    return step;
  }
  ++step.next.misses;
  // One probe lost on the way proves nothing; two in a row do.
  if (step.next.misses > 1 && !watch.lost) {
    step.next.lost = true;
    step.lostNow = true;
  }
  return step;
}

int64_t SessionSeconds(std::optional<toolkit::AppClock::WallTime> startedAt,
                       toolkit::AppClock::WallTime now) {
  if (!startedAt) return 0;
  // The cast cuts towards zero, so 1500 ms gives 1.
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - *startedAt).count();
  return std::max<int64_t>(seconds, 0);
}

int64_t SessionTick(std::optional<toolkit::AppClock::WallTime> startedAt,
                    toolkit::AppClock::WallTime now, int64_t shown) {
  return startedAt ? SessionSeconds(startedAt, now) : shown + 1;
}

bool SessionEnds(VpnConnectionState shown) { return shown == S::disconnected || shown == S::error; }

UpdateOffer OfferUpdate(const UpdateStatus& status, std::optional<int64_t> offeredBuild) {
  if (!status.available || status.latestBuild == 0) return UpdateOffer::none;
  // An empty offeredBuild equals no number, so a first offer passes.
  if (offeredBuild == status.latestBuild) return UpdateOffer::alreadyOffered;
  return UpdateOffer::offer;
}

}  // namespace kelbo::app::home_rules
