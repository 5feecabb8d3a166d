// The tunnel state, its failure and the connect request: the objects the engine publishes,
// keeps in its state files and sends over the local socket unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"

namespace kelbo::core {

// Why the last connection failed or ended. Immutable once built; states and replies share it.
struct Vpn2Failure {
  std::string outcome;
  std::string stage;
  std::string code;
  std::string text;
  std::string attempt_id;

  // outcome + " at " + stage + ": " + text
  std::string Error() const;
  base::OrderedJson ToJson() const;
  // Missing or mistyped keys read as empty; a non-object is an error.
  static base::Result<Vpn2Failure> FromJson(const base::OrderedJson& j);
  bool operator==(const Vpn2Failure&) const = default;
};

struct Vpn2State {
  std::string phase = "idle";
  std::string country;
  std::string node_id;
  std::string city;
  std::string via;
  std::string path;
  int64_t port = 0;
  std::string attempt_id;
  int64_t connected_at = 0;
  std::shared_ptr<const Vpn2Failure> failure;
  int64_t updated_at = 0;

  // The stage of the current phase: "access" and "catalog" keep their name, "starting"
  // gives "start", every other phase gives "handshake".
  std::string Phase2Stage() const;
  // Keys in their wire order; empty texts, zero numbers and an absent failure left out,
  // except "phase" and "updated_at", which are always written.
  base::OrderedJson ToJson() const;
  static base::Result<Vpn2State> FromJson(const base::OrderedJson& j);
  bool operator==(const Vpn2State& o) const;
};

// The arguments of a connect.
struct Request {
  std::string country;
  std::string entry_country;
  bool kill_switch = false;
  bool include_all_networks = false;
  std::string started_by;
  bool only_tls = false;

  bool IsChain() const { return !entry_country.empty(); }
  base::OrderedJson ToJson() const;
  // Missing keys take their defaults; a key of the wrong type is an error.
  static base::Result<Request> FromJson(const base::OrderedJson& j);
  bool operator==(const Request&) const = default;
};

// Carried by the error a failed connect returns, so callers can find the failure in it.
base::Error FailureError(std::shared_ptr<const Vpn2Failure> f);
std::shared_ptr<const Vpn2Failure> AsFailure(const base::Error& e);

// Carried by the error of a connect refused because a session already runs, so that callers
// can tell the refusal (which leaves the running session as it was) from a failed connect.
struct SessionRunning {};
base::Error SessionRunningError();
bool IsSessionRunning(const base::Error& e);

}  // namespace kelbo::core
