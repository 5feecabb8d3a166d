// For tests only: the engine's own operations that a test drives or inspects directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelbo-engine/core/engine.h"

namespace kelbo::core {

struct EngineInternals {
  static std::shared_ptr<Session> running(Engine& e) { return e.running(); }
  static void setState(Engine& e, const std::function<void(Vpn2State&)>& change) {
    e.setState(change);
  }
  static int tasks(Engine& e) { return e.tasks(); }
  static std::shared_ptr<attempt> newAttempt(Engine& e, const std::string& network_type,
                                             bool kill_switch) {
    return e.newAttempt(network_type, kill_switch);
  }
  static void finish(Engine& e, const std::shared_ptr<attempt>& a, const std::string& outcome,
                     const std::string& stage, const std::string& code, const std::string& text) {
    e.finish(a, outcome, stage, code, text);
  }
  static void sweepOpenAttempt(Engine& e) { e.sweepOpenAttempt(); }
  static Failure applyOfflineRule(Engine& e, Failure f, const std::vector<telemetry::Trace>& trace) {
    return e.applyOfflineRule(std::move(f), trace);
  }
};

}  // namespace kelbo::core
