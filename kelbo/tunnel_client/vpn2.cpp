/*
 * Turns the daemon's JSON into value objects for the tunnel state, failures and the catalog. A
 * state takes two steps: wrap() derives a coarse system status from the phase and stores the
 * daemon's object as text, and fromEvent() parses that text back and fills the fields. The
 * predicates then combine the two views, system and phase. Shared helpers read text and numbers:
 * an absent or null key gives a default, and one of the wrong type throws Vpn2FormatError.
 */
#include "kelbo/tunnel_client/vpn2.h"

#include <cmath>
#include <limits>

namespace kelbo::tunnel_client {

namespace {

// Null counts as missing. The pointer refers into object, so it must not outlive it or a change to
// it.
const Json* field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string readText(const Json& object, const char* key, const char* what, std::string fallback) {
  const Json* v = field(object, key);
  if (!v) return fallback;
  if (!v->is_string()) {
    throw Vpn2FormatError(std::string(what) + ": \"" + key + "\" is not a text");
  }
  return v->get<std::string>();
}

int64_t integer(const Json& object, const char* key, const char* what) {
  const Json* v = field(object, key);
  if (!v) return 0;
  // Must come before the next test: is_number_integer() is also true for unsigned values, and a
  // large one would wrap. 9223372036854775808 (2^63) is refused here, one less is accepted.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw Vpn2FormatError(std::string(what) + ": \"" + key + "\" is out of range");
    }
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // The range is checked before the cast because converting a double that does not fit is
    // undefined; 12.9 becomes 12 and -1.9 becomes -1.
    const double d = v->get<double>();
    // 2^63 itself does not fit; every double below it does.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      throw Vpn2FormatError(std::string(what) + ": \"" + key + "\" is out of range");
    }
    return static_cast<int64_t>(d);  // toward zero, as the daemon's seconds are counted
  }
  throw Vpn2FormatError(std::string(what) + ": \"" + key + "\" is not a number");
}

const char* systemForPhase(const Json& state) {
  const Json* phase = field(state, "phase");
  if (!phase) return "disconnected";  // a missing phase is idle
  // Does not throw here; fromEvent() rejects the same phase later, so {"phase":7} wraps as
  // "disconnected" and then fails to decode.
  if (!phase->is_string()) return "disconnected";
  const auto& p = phase->get_ref<const std::string&>();
  if (p == "connected" || p == "recovering") return "connected";
  if (p == "idle" || p == "failed" || p.empty()) return "disconnected";
  // A phase not named above counts as work in progress.
  return "connecting";
}

}  // namespace

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain ranges keep the result independent of the locale, unlike toupper().
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Vpn2Failure Vpn2Failure::fromJson(const Json& object) {
  if (!object.is_object()) throw Vpn2FormatError("failure: not an object");
  return Vpn2Failure(
      readText(object, "outcome", "failure", "X_UNKNOWN"), readText(object, "stage", "failure", ""),
      readText(object, "code", "failure", ""), readText(object, "text", "failure", ""),
      readText(object, "attempt_id", "failure", ""));
}

std::string Vpn2Failure::toString() const {
  return "Vpn2Failure(" + outcome_ + " at " + stage_ + ": " + text_ + ")";
}

Json Vpn2State::wrap(const Json& daemonState) {
  // Null or a list becomes {}, which decodes to system "disconnected" and phase "idle".
  const Json state = daemonState.is_object() ? daemonState : Json::object();
  Json envelope = Json::object();
  envelope["system"] = systemForPhase(state);
  envelope["hasProfile"] = true;
  // {"phase":"recovering"} gives system "connected" and the same object as holder text. Invalid
  // UTF-8 is replaced, since dump() would throw by default.
  envelope["holder"] = state.dump(-1, ' ', false, Json::error_handler_t::replace);
  return envelope;
}

Vpn2State Vpn2State::fromEvent(const Json& envelope) {
  if (!envelope.is_object()) throw Vpn2FormatError("state: the envelope is not an object");
  Json holder = Json::object();
  if (const Json* h = field(envelope, "holder"); h && h->is_string() && !h->empty()) {
    // Text that does not parse to an object leaves holder as {}, so the phase falls back to "idle"
    // while system still comes from the envelope.
    Json decoded = Json::parse(h->get_ref<const std::string&>(), nullptr, false);
    if (!decoded.is_discarded() && decoded.is_object()) holder = std::move(decoded);
  }
  Vpn2State s;
  // A missing system becomes "invalid", which systemActive() and isUp() both reject, so the state
  // is not busy either.
  s.system_ = readText(envelope, "system", "state", "invalid");
  s.phase_ = readText(holder, "phase", "state", "idle");
  s.nodeId_ = readText(holder, "node_id", "state", "");
  s.via_ = readText(holder, "via", "state", "");
  s.path_ = readText(holder, "path", "state", "");
  s.attemptId_ = readText(holder, "attempt_id", "state", "");
  s.updatedAt_ = integer(holder, "updated_at", "state");
  // Another type is skipped without an error, but a wrongly typed key inside the object still
  // throws.
  if (const Json* f = field(holder, "failure"); f && f->is_object()) {
    s.failure_ = Vpn2Failure::fromJson(*f);
  }
  if (const Json* r = field(envelope, "refused"); r && r->is_object()) {
    s.refusedAt_ = integer(*r, "at", "refused");
    s.refusedError_ = readText(*r, "error", "refused", "");
    if (const Json* foreign = field(*r, "foreign"); foreign && foreign->is_array()) {
      for (const auto& item : *foreign) {
        if (item.is_string()) s.foreign_.push_back(item.get<std::string>());
      }
    }
  }
  return s;
}

bool Vpn2State::systemActive() const {
  return system_ == "connected" || system_ == "connecting" || system_ == "reasserting";
}

bool Vpn2State::isUp() const {
  return (system_ == "connected" || system_ == "reasserting") &&
         (phase_ == "connected" || phase_ == "recovering");
}

bool Vpn2State::isBusy() const {
  // System "connected" with phase "idle" is busy; "connecting" with "failed" is not, while
  // "reasserting" with "failed" is.
  return systemActive() && !isUp() && (phase_ != "failed" || system_ == "reasserting");
}

std::string Vpn2State::toString() const {
  std::string out = "Vpn2State(system=" + system_ + " phase=" + phase_ + " node=" + nodeId_;
  if (!via_.empty()) out += " via=" + via_;
  out += " path=" + path_;
  if (failure_) out += " failure=" + failure_->toString();
  out += ")";
  return out;
}

Vpn2Country Vpn2Country::fromJson(const Json& object) {
  if (!object.is_object()) throw Vpn2FormatError("catalog: a country is not an object");
  return Vpn2Country(upperAscii(readText(object, "iso", "catalog country", "")));
}

Vpn2Chain Vpn2Chain::fromJson(const Json& object) {
  if (!object.is_object()) throw Vpn2FormatError("catalog: a chain is not an object");
  return Vpn2Chain(upperAscii(readText(object, "entry", "catalog chain", "")),
                   upperAscii(readText(object, "exit", "catalog chain", "")));
}

Vpn2Catalog Vpn2Catalog::fromJsonString(std::string_view textIn) {
  Json j = Json::parse(textIn, nullptr, false);
  if (j.is_discarded()) throw Vpn2FormatError("catalog: not JSON");
  if (!j.is_object()) throw Vpn2FormatError("catalog: not an object");
  std::vector<Vpn2Country> countries;
  if (const Json* list = field(j, "countries")) {
    if (!list->is_array()) throw Vpn2FormatError("catalog: \"countries\" is not a list");
    // One malformed entry throws and loses the whole catalog, whereas an entry with no "iso" is
    // kept with an empty code.
    for (const auto& c : *list) countries.push_back(Vpn2Country::fromJson(c));
  }
  std::vector<Vpn2Chain> chains;
  if (const Json* list = field(j, "chains")) {
    if (!list->is_array()) throw Vpn2FormatError("catalog: \"chains\" is not a list");
    for (const auto& c : *list) chains.push_back(Vpn2Chain::fromJson(c));
  }
  std::optional<std::string> error;
  // An error does not exclude the rest; {"error":"no catalog"} alone gives version 0, empty lists
  // and that text.
  if (const Json* e = field(j, "error")) {
    if (!e->is_string()) throw Vpn2FormatError("catalog: \"error\" is not a text");
    error = e->get<std::string>();
  }
  return Vpn2Catalog(integer(j, "version", "catalog"), std::move(countries), std::move(chains),
                     std::move(error));
}

}  // namespace kelbo::tunnel_client
