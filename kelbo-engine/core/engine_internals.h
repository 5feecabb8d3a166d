// For tests only: the engine's and a session's own operations and fields that a test drives or
// inspects directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/core/session.h"

namespace kelbo::core {

// Lets tests reach engine operations that are private and session fields that sit behind a lock.
// Engine names this struct a friend, so the forwarders can call its private members, and the
// conversion to SessionHost needs that friendship too because the base is private. The session
// helpers work differently: they write or read fields directly, without the connect that would
// normally fill them.
struct EngineInternals {
  // What a session made by the test sees of `e`.
  static SessionHost& host(Engine& e) { return e; }
  static std::shared_ptr<Session> running(Engine& e) { return e.running(); }
  static void setState(Engine& e, const std::function<void(Vpn2State&)>& change) {
    e.setState(change);
  }
  static int tasks(Engine& e) { return e.tasks(); }
  static std::shared_ptr<Attempt> newAttempt(Engine& e, const std::string& network_type,
                                             bool kill_switch) {
    return e.newAttempt(network_type, kill_switch);
  }
  static void finish(Engine& e, const std::shared_ptr<Attempt>& a, const std::string& outcome,
                     const std::string& stage, const std::string& code, const std::string& text) {
    e.finish(a, outcome, stage, code, text);
  }
  static void sweepOpenAttempt(Engine& e) { e.sweepOpenAttempt(); }
  static Failure applyOfflineRule(Engine& e, Failure f,
                                  const std::vector<telemetry::Trace>& trace) {
    return e.applyOfflineRule(std::move(f), trace);
  }
};

// Helpers that touch session state hold s.mu while they do, so a caller must not already hold it.
// The two interval accessors at the end take no lock.
struct SessionInternals {
  // Makes `s` look established on `n` with tunnel `t`, as a connect would have left it.
  static void establish(Session& s, std::shared_ptr<TunnelApi> t, const hub::Access& g,
                        const catalog::Node& n, const std::string& path, int64_t port,
                        std::chrono::system_clock::time_point at) {
    std::lock_guard lk(s.mu);
    s.tunnel = std::move(t);
    // The address is kept twice, here and inside access, so both are set from the same grant.
    s.tunAddress = g.tunnel_ip;
    s.access = g;
    s.node = n;
    s.path = path;
    s.port = port;
    s.established = at;
  }
  static void useLink(Session& s, std::shared_ptr<ladder::Link> l, const std::string& path) {
    std::lock_guard lk(s.mu);
    s.link = std::move(l);
    s.path = path;
  }
  static void setNode(Session& s, const catalog::Node& n) {
    std::lock_guard lk(s.mu);
    s.node = n;
  }
  static std::string tunAddress(Session& s) {
    std::lock_guard lk(s.mu);
    return s.tunAddress;
  }
  // Copies the watch state under the lock; later changes in the session do not show in the copy.
  static Watch watchState(Session& s) {
    std::lock_guard lk(s.mu);
    return s.w;
  }
  static void setHardRunning(Session& s, bool running) {
    std::lock_guard lk(s.mu);
    s.w.hardRunning = running;
  }
  // Returns a reference without the lock, so set the interval before another thread can read it.
  static std::chrono::nanoseconds& tickEvery(Session& s) { return s.tickEvery; }
  static std::chrono::nanoseconds& minuteEvery(Session& s) { return s.minuteEvery; }
};

}  // namespace kelbo::core
