// What the daemon sends, as the application holds it: the tunnel state, a failure, the catalog
// summary, and the exceptions of the tunnel platform.
//
// Every state reaches the decoder wrapped in an envelope {"system", "hasProfile", "holder"}:
// "system" is the platform-neutral status derived from the daemon's phase, "holder" the
// daemon's state object as JSON text. Decoders treat missing keys as their defaults and a key
// of the wrong kind as a Vpn2FormatError, so a hostile or broken daemon gives a clear error.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelbo::tunnel_client {

using Json = nlohmann::json;

// A line or value from the daemon that does not have the shape the protocol gives it.
class Vpn2FormatError : public std::runtime_error {
 public:
  explicit Vpn2FormatError(const std::string& detail)
      : std::runtime_error("Vpn2FormatError(" + detail + ")"), detail_(detail) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

class Vpn2Failure {
 public:
  Vpn2Failure() = default;
  Vpn2Failure(std::string outcome, std::string stage, std::string code, std::string text,
              std::string attemptId)
      : outcome_(std::move(outcome)),
        stage_(std::move(stage)),
        code_(std::move(code)),
        text_(std::move(text)),
        attemptId_(std::move(attemptId)) {}

  // Keys "outcome" ("X_UNKNOWN" when missing), "stage", "code", "text", "attempt_id".
  static Vpn2Failure fromJson(const Json& object);

  const std::string& outcome() const { return outcome_; }
  const std::string& stage() const { return stage_; }
  const std::string& code() const { return code_; }
  const std::string& text() const { return text_; }
  const std::string& attemptId() const { return attemptId_; }

  // "Vpn2Failure(" outcome " at " stage ": " text ")"
  std::string toString() const;
  bool operator==(const Vpn2Failure&) const = default;

 private:
  std::string outcome_ = "X_UNKNOWN";
  std::string stage_;
  std::string code_;
  std::string text_;
  std::string attemptId_;
};

class Vpn2State {
 public:
  // The state of the empty envelope: system "disconnected", phase "idle".
  Vpn2State() = default;

  // Wraps a daemon state (any JSON value; a non-object counts as {}) into the envelope.
  static Json wrap(const Json& daemonState);
  static Vpn2State fromEvent(const Json& envelope);

  const std::string& system() const { return system_; }
  const std::string& phase() const { return phase_; }
  const std::string& nodeId() const { return nodeId_; }
  const std::string& via() const { return via_; }
  const std::string& path() const { return path_; }
  const std::string& attemptId() const { return attemptId_; }
  const std::optional<Vpn2Failure>& failure() const { return failure_; }
  int64_t updatedAt() const { return updatedAt_; }
  int64_t refusedAt() const { return refusedAt_; }
  const std::string& refusedError() const { return refusedError_; }
  const std::vector<std::string>& foreignTunnels() const { return foreign_; }

  // system is "connected", "connecting" or "reasserting".
  bool systemActive() const;
  // system is "connected" or "reasserting", and phase is "connected" or "recovering".
  bool isUp() const;
  // Active, not up, and not failed (unless reasserting).
  bool isBusy() const;

  std::string toString() const;
  bool operator==(const Vpn2State&) const = default;

 private:
  std::string system_ = "disconnected";
  std::string phase_ = "idle";
  std::string nodeId_;
  std::string via_;
  std::string path_;
  std::string attemptId_;
  std::optional<Vpn2Failure> failure_;
  int64_t updatedAt_ = 0;
  int64_t refusedAt_ = 0;
  std::string refusedError_;
  std::vector<std::string> foreign_;
};

class Vpn2Country {
 public:
  explicit Vpn2Country(std::string iso = "") : iso_(std::move(iso)) {}
  // Takes only "iso", upper-cased.
  static Vpn2Country fromJson(const Json& object);
  const std::string& iso() const { return iso_; }
  bool operator==(const Vpn2Country&) const = default;

 private:
  std::string iso_;
};

class Vpn2Chain {
 public:
  Vpn2Chain(std::string entry = "", std::string exit = "")
      : entry_(std::move(entry)), exit_(std::move(exit)) {}
  static Vpn2Chain fromJson(const Json& object);
  const std::string& entry() const { return entry_; }
  const std::string& exit() const { return exit_; }
  bool operator==(const Vpn2Chain&) const = default;

 private:
  std::string entry_;
  std::string exit_;
};

class Vpn2Catalog {
 public:
  Vpn2Catalog() = default;
  Vpn2Catalog(int64_t version, std::vector<Vpn2Country> countries, std::vector<Vpn2Chain> chains,
              std::optional<std::string> error)
      : version_(version),
        countries_(std::move(countries)),
        chains_(std::move(chains)),
        error_(std::move(error)) {}

  // A catalog whose only content is `error`.
  static Vpn2Catalog failed(std::string error) { return Vpn2Catalog(0, {}, {}, std::move(error)); }
  static Vpn2Catalog fromJsonString(std::string_view text);

  int64_t version() const { return version_; }
  const std::vector<Vpn2Country>& countries() const { return countries_; }
  const std::vector<Vpn2Chain>& chains() const { return chains_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  int64_t version_ = 0;
  std::vector<Vpn2Country> countries_;
  std::vector<Vpn2Chain> chains_;
  std::optional<std::string> error_;
};

// The tunnel provider is not there to take the request; on this platform the status is always
// "serviceUnavailable" (the daemon does not answer).
class Vpn2ExtensionNotReady : public std::runtime_error {
 public:
  explicit Vpn2ExtensionNotReady(std::string status)
      : std::runtime_error("Vpn2ExtensionNotReady(" + status + ")"), status_(std::move(status)) {}
  const std::string& status() const { return status_; }

 private:
  std::string status_;
};

// Raised only by platforms with a system VPN profile; kept so that callers handle every case.
class Vpn2PermissionDenied : public std::runtime_error {
 public:
  Vpn2PermissionDenied() : std::runtime_error("Vpn2PermissionDenied") {}
};

class Vpn2ProfileStuck : public std::runtime_error {
 public:
  Vpn2ProfileStuck() : std::runtime_error("Vpn2ProfileStuck") {}
};

// ASCII upper case: ISO codes are ASCII, and other bytes are kept as they are.
std::string upperAscii(std::string_view s);

}  // namespace kelbo::tunnel_client
