/*
 * Converts the state, its failure and the connect request to and from JSON, and carries two
 * conditions inside base::Error so that callers can tell them apart by type. The writers drop
 * empty optional values, and the readers take a missing or null key as "keep the default", so the
 * two sides have to change together. A key of the wrong type fails the whole read with an error
 * that names it. The state nests the failure's own conversion inside its own.
 */
#include "kelbo-engine/core/state.h"

namespace kelbo::core {

namespace {
using base::OrderedJson;

void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Reads an optional key of the expected kind; a present key of another kind is an error.
base::Status ReadText(const OrderedJson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // `out` stays untouched here, so the caller's initial value serves as the default for a missing
  // key.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(std::string("core: \"") + key + "\" is not a text");
  out = it->get<std::string>();
  return {};
}

base::Status ReadBool(const OrderedJson& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Fail(std::string("core: \"") + key + "\" is not a boolean");
  out = it->get<bool>();
  return {};
}

base::Status ReadInt(const OrderedJson& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  // A fraction or a number in quotes is refused, not converted.
  return base::Fail(std::string("core: \"") + key + "\" is not an integer");
}
}  // namespace

// For example "C_CANCELLED at handshake: user".
std::string Vpn2Failure::Error() const { return outcome + " at " + stage + ": " + text; }

OrderedJson Vpn2Failure::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["outcome"] = outcome;
  j["stage"] = stage;
  PutText(j, "code", code);
  PutText(j, "text", text);
  PutText(j, "attempt_id", attempt_id);
  return j;
}

base::Result<Vpn2Failure> Vpn2Failure::FromJson(const OrderedJson& j) {
  if (!j.is_object()) return base::Fail("core: failure is not an object");
  Vpn2Failure f;
  // Pairs each key with the member it fills. The first bad key ends the read and the half-filled
  // value is dropped; a missing outcome or stage is no error and stays at its default.
  for (auto [key, field] :
       {std::pair{"outcome", &f.outcome}, std::pair{"stage", &f.stage}, std::pair{"code", &f.code},
        std::pair{"text", &f.text}, std::pair{"attempt_id", &f.attempt_id}}) {
    if (auto st = ReadText(j, key, *field); !st) return std::unexpected(st.error());
  }
  return f;
}

std::string Vpn2State::Phase2Stage() const {
  if (phase == "access" || phase == "catalog") return phase;
  if (phase == "starting") return "start";
  // Every other phase lands here, "idle" and "connected" included.
  return "handshake";
}

OrderedJson Vpn2State::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["phase"] = phase;
  PutText(j, "country", country);
  PutText(j, "node_id", node_id);
  PutText(j, "city", city);
  PutText(j, "via", via);
  PutText(j, "path", path);
  // Zero means no port and is left out, as with connected_at below; updated_at is written even
  // when zero.
  if (port != 0) j["port"] = port;
  PutText(j, "attempt_id", attempt_id);
  if (connected_at != 0) j["connected_at"] = connected_at;
  if (failure) j["failure"] = failure->ToJson();
  j["updated_at"] = updated_at;
  return j;
}

base::Result<Vpn2State> Vpn2State::FromJson(const OrderedJson& j) {
  if (!j.is_object()) return base::Fail("core: state is not an object");
  Vpn2State s;
  // Cleared so that a missing phase shows up as empty in the check below instead of passing as the
  // default one.
  s.phase.clear();
  for (auto [key, field] :
       {std::pair{"phase", &s.phase}, std::pair{"country", &s.country},
        std::pair{"node_id", &s.node_id}, std::pair{"city", &s.city}, std::pair{"via", &s.via},
        std::pair{"path", &s.path}, std::pair{"attempt_id", &s.attempt_id}}) {
    if (auto st = ReadText(j, key, *field); !st) return std::unexpected(st.error());
  }
  if (s.phase.empty()) return base::Fail("core: state has no phase");
  for (auto [key, field] : {std::pair{"port", &s.port}, std::pair{"connected_at", &s.connected_at},
                            std::pair{"updated_at", &s.updated_at}}) {
    if (auto st = ReadInt(j, key, *field); !st) return std::unexpected(st.error());
  }
  if (auto it = j.find("failure"); it != j.end() && !it->is_null()) {
    auto f = Vpn2Failure::FromJson(*it);
    // A malformed failure rejects the whole state, not just this key.
    if (!f) return std::unexpected(f.error());
    s.failure = std::make_shared<const Vpn2Failure>(std::move(*f));
  }
  return s;
}

bool Vpn2State::operator==(const Vpn2State& o) const {
  // Compares failures by content, since two equal states may hold separate copies, as after a read
  // from JSON. One present and one absent are unequal.
  bool same_failure = (!failure && !o.failure) || (failure && o.failure && *failure == *o.failure);
  // updated_at counts too, so states that differ only in their time stamp are not equal.
  return same_failure && phase == o.phase && country == o.country && node_id == o.node_id &&
         city == o.city && via == o.via && path == o.path && port == o.port &&
         attempt_id == o.attempt_id && connected_at == o.connected_at && updated_at == o.updated_at;
}

OrderedJson Request::ToJson() const {
  OrderedJson j = OrderedJson::object();
  // country, kill_switch and started_by are written even when empty or false; the other keys
  // appear only when set.
  j["country"] = country;
  PutText(j, "entry_country", entry_country);
  j["kill_switch"] = kill_switch;
  if (include_all_networks) j["include_all_networks"] = true;
  j["started_by"] = started_by;
  if (only_tls) j["only_tls"] = true;
  return j;
}

base::Result<Request> Request::FromJson(const OrderedJson& j) {
  if (!j.is_object()) return base::Fail("core: request is not an object");
  // No key is required: an empty object gives a default request.
  Request r;
  for (auto [key, field] :
       {std::pair{"country", &r.country}, std::pair{"entry_country", &r.entry_country},
        std::pair{"started_by", &r.started_by}}) {
    if (auto st = ReadText(j, key, *field); !st) return std::unexpected(st.error());
  }
  for (auto [key, field] : {std::pair{"kill_switch", &r.kill_switch},
                            std::pair{"include_all_networks", &r.include_all_networks},
                            std::pair{"only_tls", &r.only_tls}}) {
    if (auto st = ReadBool(j, key, *field); !st) return std::unexpected(st.error());
  }
  return r;
}

base::Error FailureError(std::shared_ptr<const Vpn2Failure> f) {
  // The text is taken first because the move on the next line empties `f`.
  std::string text = f->Error();
  return base::Error::With(std::move(f), std::move(text));
}

std::shared_ptr<const Vpn2Failure> AsFailure(const base::Error& e) {
  // The lookup type has to match what FailureError stores, the shared pointer and not the failure
  // itself. Any other error gives null, so check before use.
  if (auto p = e.As<std::shared_ptr<const Vpn2Failure>>()) return *p;
  return nullptr;
}

base::Error SessionRunningError() {
  // IsSessionRunning looks for this type, so the wording can change without breaking it.
  return base::Error::With(SessionRunning{}, "core: a session is already running");
}

bool IsSessionRunning(const base::Error& e) { return e.Is<SessionRunning>(); }

}  // namespace kelbo::core
