// The service side of the double: the catalog answer, the signed-request checks and the four
// signed endpoints.
#include <fmt/format.h>

#include <cstdlib>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/base/text.h"
#include "testbed/api/api_double_impl.h"
#include "testbed/api/request_auth.h"

namespace kelbo::testbed {

namespace {

using base::Json;

// Nonces are remembered for twice the time window: any replay older than that already fails
// the time check.
constexpr int64_t kNonceMemorySec = 2 * kAuthWindowSec;
// 100.64.0.0/10 holds 2^22 addresses.
constexpr uint32_t kTunnelPoolSize = 1u << 22;

Answer JsonAnswer(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = base::Dump(body);
  return a;
}

// The type is tested before get, which throws on a value that is not a string. Only the decoded
// length is checked, so the same test serves API keys and tunnel keys.
bool IsKey32(const Json& v) {
  if (!v.is_string()) return false;
  auto b = base::Base64Decode(v.get<std::string>());
  return b && b->size() == 32;
}

// Walks the comma-separated list and compares each trimmed item with etag, quotes included. A
// leading W/ is dropped from the item, so W/"a" matches an etag of "a"; a lone * matches any etag.
bool MatchesETag(const std::string& if_none_match, const std::string& etag) {
  size_t pos = 0;
  // The bound is <= because a trailing comma leaves pos equal to the size; substr then yields an
  // empty item, which matches nothing, and the loop ends.
  while (pos <= if_none_match.size()) {
    size_t comma = if_none_match.find(',', pos);
    std::string item = base::TrimSpace(
        if_none_match.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (item.starts_with("W/")) item = item.substr(2);
    if (item == "*" || (!item.empty() && item == etag)) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

Answer ErrorAnswer(int status, std::string error, std::string detail) {
  // The body copies error before the next line moves it into the answer, so these two steps cannot
  // change places.
  Answer a = JsonAnswer(status, Json{{"error", error}, {"detail", detail}});
  a.error = std::move(error);
  return a;
}

int64_t ApiDouble::Impl::NowUnixLocked() const {
  // The clock is cut to whole seconds and then shifted by clock_offset, so the time window, nonce
  // ages and grant expiries all move together. Process calls this with mu held.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock->Now()) + clock_offset;
  return now.time_since_epoch().count();
}

std::string ApiDouble::Impl::AllocateTunnelIp() {
  uint32_t i = next_ip_index;
  // Steps to the next index, and after 4194302 goes back to 2, so stepping does not reach 4194303,
  // the last address of the range.
  next_ip_index = next_ip_index + 1 < kTunnelPoolSize - 1 ? next_ip_index + 1 : 2;
  uint32_t addr = (100u << 24) | (64u << 16) | i;
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff,
                     addr & 0xff);
}

// Takes mu itself, so it must be called without the lock; Process does so before taking its own. A
// client that already holds the current envelope gets a 304 with the ETag and no body.
Answer ApiDouble::Impl::Bootstrap(const httplib::Request& req) {
  std::lock_guard lk(mu);
  std::string inm = req.get_header_value("If-None-Match");
  if (!inm.empty() && MatchesETag(inm, etag)) {
    Answer a;
    a.status = 304;
    a.headers.emplace_back("ETag", etag);
    return a;
  }
  Answer a;
  a.status = 200;
  a.body = envelope;
  a.headers.emplace_back("ETag", etag);
  return a;
}

// Runs a signed request through its checks in a fixed order: header form, device, signature, time,
// counter, nonce. The first failure decides the error code, so reordering the checks changes what
// a client sees. Nonces and counters are recorded only after all of them pass, then the endpoint's
// handler runs.
Answer ApiDouble::Impl::Process(Endpoint ep, const httplib::Request& req) {
  if (ep == Endpoint::kBootstrap) return Bootstrap(req);

  auto hdr = ParseAuthHeaders([&](const char* k) { return req.get_header_value(k); });
  // Held until the handler returns, so the checks, the recording and the handler's changes form
  // one step, and the handlers must not lock mu again. The device pointer below also relies on it.
  std::unique_lock lk(mu);
  int64_t now = NowUnixLocked();
  if (!hdr) return ErrorAnswer(401, kErrAuthMalformed, hdr.error().message());

  base::Bytes public_key;
  Device* device = nullptr;
  // A new client has no device record yet, so a registration names the tenant and is checked
  // against the tenant's key. device stays null in that case, which skips the counter rule further
  // down.
  if (ep == Endpoint::kRegister) {
    if (hdr->device != kTenantDevice) {
      return ErrorAnswer(
          401, kErrAuthMalformed,
          fmt::format("{} must be \"{}\" for a registration", kHeaderDevice, kTenantDevice));
    }
    public_key = tenant->PublicKey();
  } else {
    auto it = devices.find(hdr->device);
    if (it == devices.end()) {
      return ErrorAnswer(404, kErrDeviceUnknown,
                         fmt::format("устройство {} не найдено", base::StripControl(hdr->device)));
    }
    device = &it->second;
    public_key = base::Base64Decode(device->api_public_key).value_or(base::Bytes{});
  }

  // The text is rebuilt from the request as received, with ts and counter printed from their
  // parsed values. A client that signs "007" as its counter fails, because the text here holds 7.
  std::string text =
      CanonicalRequestText("POST", req.path, req.body, hdr->ts, hdr->nonce, hdr->counter);
  if (!Ed25519Verify(public_key, base::AsBytes(text), hdr->sig)) {
    return ErrorAnswer(401, kErrBadSignature, "подпись запроса не проходит проверку");
  }
  // The limit counts in both directions, and a difference of exactly kAuthWindowSec still passes.
  if (std::llabs(hdr->ts - now) > kAuthWindowSec) {
    return ErrorAnswer(401, kErrTimestamp,
                       fmt::format("метка времени {} вне окна ±{} с (время сервера {})", hdr->ts,
                                   kAuthWindowSec, now));
  }
  // The counter must grow strictly but may skip: after 5, a 5 is refused and a 9 is accepted.
  if (device != nullptr && hdr->counter <= device->last_counter) {
    return ErrorAnswer(
        401, kErrCounterRegression,
        fmt::format("счётчик {} не больше последнего {}", hdr->counter, device->last_counter));
  }
  // A request stamped one window ahead keeps passing the time check for two windows, so its entry
  // has to live that long. The comparison is strict, which keeps an entry of exactly that age.
  // Erasing returns the next iterator, so the loop steps forward only when it keeps an entry.
  for (auto it = nonces.begin(); it != nonces.end();) {
    it = it->second < now - kNonceMemorySec ? nonces.erase(it) : std::next(it);
  }
  // The device is part of the key, so two devices may use the same nonce, while all registrations
  // share the tenant's entries.
  std::string nonce_key = hdr->device + "|" + hdr->nonce;
  if (nonces.contains(nonce_key)) {
    return ErrorAnswer(401, kErrNonceReused, "одноразовое значение запроса уже использовано");
  }
  // From here on the request is spent: if the handler refuses the body with a 400, a retry still
  // needs a new nonce and, for a device, a higher counter.
  nonces[nonce_key] = now;
  if (device != nullptr) device->last_counter = hdr->counter;

  switch (ep) {
    case Endpoint::kRegister:
      return Register(req, now);
    case Endpoint::kAccess:
      return Access(*device, req, now);
    case Endpoint::kRelease:
      return Release(*device, req);
    case Endpoint::kTelemetry:
      return Telemetry(*device, req);
    default:
      return ErrorAnswer(404, "A_NOT_FOUND", "no such endpoint");
  }
}

// Checks the whole body before touching any record, so a refused registration leaves the devices
// as they were.
Answer ApiDouble::Impl::Register(const httplib::Request& req, int64_t /*now*/) {
  auto body = base::ParseJson(req.body);
  if (!body || !body->is_object()) {
    return ErrorAnswer(400, kErrBadRequest, "body is not a JSON object");
  }
  const Json& b = *body;
  if (!b.contains("device") || !b["device"].is_object()) {
    return ErrorAnswer(400, kErrBadRequest, "\"device\" missing");
  }
  const Json& d = b["device"];
  if (!d.contains("api_public_key") || !IsKey32(d["api_public_key"])) {
    return ErrorAnswer(400, kErrBadRequest, "\"device\".\"api_public_key\" is not 32 bytes");
  }
  auto platform = base::GetString(d, "platform");
  if (!platform || platform->empty()) {
    return ErrorAnswer(400, kErrBadRequest, "\"device\".\"platform\" missing");
  }
  std::string account;
  // A null account_code counts as absent. An empty one passes too, but does not replace the
  // account further down.
  if (b.contains("account_code") && !b["account_code"].is_null()) {
    if (!b["account_code"].is_string()) {
      return ErrorAnswer(400, kErrBadRequest, "\"account_code\" is not text");
    }
    account = b["account_code"].get<std::string>();
  }

  std::string key = d["api_public_key"].get<std::string>();
  // A key that registers again (after the service forgot its id on the client's side, say)
  // gets its device back, counter included: counters never run backwards for one key.
  Device* dev = nullptr;
  // device_by_key leads from the key's Base64 text to a device id, and devices from the id to the
  // record; a new device must be entered in both, or its next registration would not find it.
  if (auto it = device_by_key.find(key); it != device_by_key.end()) {
    dev = &devices[it->second];
  } else {
    Device fresh;
    fresh.device_id = "dev-" + base::RandomHex(8);
    fresh.api_public_key = key;
    fresh.account_code = "acct-" + base::RandomHex(5);
    device_by_key[key] = fresh.device_id;
    dev = &(devices[fresh.device_id] = fresh);
  }
  if (!account.empty()) dev->account_code = account;
  dev->platform = *platform;
  // Absent versions are stored as empty text, so registering again without them clears the earlier
  // values.
  dev->app_version = base::GetString(d, "app_version").value_or("");
  dev->os_version = base::GetString(d, "os_version").value_or("");
  dev->registrations++;
  return JsonAnswer(200, Json{{"account_code", dev->account_code}, {"device_id", dev->device_id}});
}

Answer ApiDouble::Impl::Access(const Device& device, const httplib::Request& req, int64_t now) {
  auto body = base::ParseJson(req.body);
  if (!body || !body->is_object() || !body->contains("tunnel_public_key") ||
      !IsKey32((*body)["tunnel_public_key"])) {
    return ErrorAnswer(400, kErrBadRequest, "\"tunnel_public_key\" is not 32 bytes of Base64");
  }
  std::string tkey = (*body)["tunnel_public_key"].get<std::string>();
  // This scan comes before any change, so a 409 leaves the caller's present grant and address
  // alone. Grants that are no longer active do not block a key from moving to another device.
  for (const auto& g : grants) {
    if (g.Active() && g.tunnel_public_key == tkey && g.device_id != device.device_id) {
      return ErrorAnswer(409, kErrTunnelKeyConflict, "tunnel key belongs to another device");
    }
  }
  // The parameter is const, so the record is looked up again by id to get one that can be changed.
  Device& dev = devices[device.device_id];
  // An address is drawn once per device and kept, so later grants carry the same tunnel_ip even
  // with a new key.
  if (dev.tunnel_ip.empty()) dev.tunnel_ip = AllocateTunnelIp();
  for (auto& g : grants) {
    if (g.device_id == dev.device_id && g.Active()) g.replaced = true;  // one at a time
  }

  Grant g;
  g.device_id = dev.device_id;
  g.tunnel_public_key = tkey;
  g.tunnel_ip = dev.tunnel_ip;
  g.dns = grant_settings.dns;
  g.issued_at = now;
  g.expires_at = now + grant_settings.ttl_sec;
  g.ready_deadline = now + grant_settings.ready_sec;
  g.stealth = grant_settings.stealth;
  Json out{{"tunnel_public_key", g.tunnel_public_key},
           {"tunnel_ip", g.tunnel_ip},
           {"dns", g.dns},
           {"expires_at", g.expires_at},
           {"ready_deadline", g.ready_deadline},
           {"stealth", g.stealth}};
  // Without the setting, the grant has no token and the answer has no "tls" member at all.
  if (grant_settings.tls_token) {
    g.tls_token = "tt-" + base::RandomHex(16);
    g.tls_expires_at = now + grant_settings.tls_ttl_sec;
    out["tls"] = {{"token", g.tls_token}, {"expires_at", g.tls_expires_at}};
  }
  grants.push_back(g);
  return JsonAnswer(200, out);
}

// A key with no active grant for this device, including one held by another device, is not an
// error: the answer is still 200, with released false.
Answer ApiDouble::Impl::Release(const Device& device, const httplib::Request& req) {
  auto body = base::ParseJson(req.body);
  if (!body || !body->is_object() || !body->contains("tunnel_public_key") ||
      !IsKey32((*body)["tunnel_public_key"])) {
    return ErrorAnswer(400, kErrBadRequest, "\"tunnel_public_key\" is not 32 bytes of Base64");
  }
  std::string tkey = (*body)["tunnel_public_key"].get<std::string>();
  bool released = false;
  for (auto& g : grants) {
    if (g.Active() && g.device_id == device.device_id && g.tunnel_public_key == tkey) {
      g.released = true;
      released = true;
    }
  }
  return JsonAnswer(200, Json{{"released", released}});
}

// Takes the lines whose line_id is new and counts them. line_ids is not split by batch or device,
// so a resent batch is answered with 200 and accepted 0. For lines with ids a, b, a and one
// without an id, the batch records 4 lines and accepts 2.
Answer ApiDouble::Impl::Telemetry(const Device& device, const httplib::Request& req) {
  auto body = base::ParseJson(req.body);
  if (!body || !body->is_object()) {
    return ErrorAnswer(400, kErrBadRequest, "body is not a JSON object");
  }
  auto batch_id = base::GetString(*body, "batch_id");
  if (!batch_id || batch_id->empty()) {
    return ErrorAnswer(400, kErrBadRequest, "\"batch_id\" missing");
  }
  if (!body->contains("lines") || !(*body)["lines"].is_array()) {
    return ErrorAnswer(400, kErrBadRequest, "\"lines\" is not a list");
  }
  TelemetryBatch batch{*batch_id, device.device_id, (*body)["lines"].size(), 0};
  for (const Json& line : (*body)["lines"]) {
    auto id = line.is_object() ? base::GetString(line, "line_id") : std::nullopt;
    // Lines without an id cannot be deduplicated, so they are not taken.
    if (!id || id->empty() || line_ids.contains(*id)) continue;
    line_ids.insert(*id);
    lines.push_back(TelemetryLine{*id, *batch_id, device.device_id, base::Dump(line)});
    batch.accepted++;
  }
  // Recorded even when nothing was accepted, so batches shows each delivery that passed the body
  // checks, repeats included.
  batches.push_back(batch);
  return JsonAnswer(200, Json{{"accepted", batch.accepted}});
}

}  // namespace kelbo::testbed
