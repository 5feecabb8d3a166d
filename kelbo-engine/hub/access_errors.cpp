/*
 * Gives the hub's error structs their log text and converts the access grant to and from JSON.
 * Each ToError passes the struct along with its text, which lets callers recover it with As and
 * branch on its fields, as Client::Access does with the status. FromJson lets one reader gather
 * problems field by field and looks at it once, at the end, before handing out a grant.
 */
#include "kelbo-engine/hub/errors.h"

#include <fmt/format.h>

#include "kelbo-engine/base/text.h"
#include "kelbo-engine/contract/json_read.h"
#include "kelbo-engine/hub/access.h"

namespace kelbo::hub {

std::string APIError::Text() const {
  // The service's words end up in log lines: no control characters from outside.
  return fmt::format("hub: HTTP {} {}: {}", status, base::StripControl(code),
                     base::StripControl(detail));
}
base::Error APIError::ToError() const { return base::Error::With(*this, Text()); }

std::string TransportError::Text() const { return "hub: unreachable: " + err.message(); }
base::Error TransportError::ToError() const { return base::Error::With(*this, Text()); }

std::string ClockSkewError::Text() const {
  // The cast drops the fraction toward zero: a skew of -1.9 s is printed as -1s.
  return fmt::format("hub: device clock is {}s off the server",
                     std::chrono::duration_cast<std::chrono::seconds>(skew).count());
}
base::Error ClockSkewError::ToError() const { return base::Error::With(*this, Text()); }

base::OrderedJson Access::ToJson() const {
  base::OrderedJson j;
  j["tunnel_public_key"] = tunnel_public_key;
  j["tunnel_ip"] = tunnel_ip;
  j["dns"] = dns;
  j["expires_at"] = expires_at;
  j["ready_deadline"] = ready_deadline;
  j["stealth"] = stealth;
  // An absent bridge grant leaves no "tls" key, so reading the text back leaves the optional empty
  // too.
  if (tls) j["tls"] = {{"token", tls->token}, {"expires_at", tls->expires_at}};
  if (fetched_at != 0) j["fetched_at"] = fetched_at;
  return j;
}

base::Result<Access> Access::FromJson(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return base::Fail("access answer is not an object");
  Access a;
  contract::JsonReader r(*j, "access");
  r.Str("tunnel_public_key", a.tunnel_public_key);
  r.Str("tunnel_ip", a.tunnel_ip);
  if (const base::Json* dns = r.Array("dns")) {
    for (const auto& v : *dns) {
      if (!v.is_string()) {
        r.Fail("access.dns: want strings");
        // One bad entry is enough to refuse the whole grant at the final check, so the rest is not
        // read.
        break;
      }
      a.dns.push_back(v.get<std::string>());
    }
  }
  r.Int("expires_at", a.expires_at);
  r.Int("ready_deadline", a.ready_deadline);
  r.Str("stealth", a.stealth);
  if (const base::Json* tls = r.Object("tls")) {
    contract::JsonReader tr(*tls, "access.tls");
    AccessTLS t;
    tr.Str("token", t.token);
    tr.Int("expires_at", t.expires_at);
    // The nested reader keeps its own error; without this hand-over the check of r below would
    // miss a bad token.
    if (!tr.ok()) r.Fail(tr.error());
    a.tls = std::move(t);
  }
  r.Int("fetched_at", a.fetched_at);
  if (!r.ok()) return base::Fail(r.error());
  return a;
}

}  // namespace kelbo::hub
