/*
 * Sends the service's requests and recovers from the refusals it can cure. Public calls build a
 * body and go through signedExchange, or through signedOnce for registration; both end in send,
 * which tries the base addresses in turn until one gives an HTTP answer. Each answer's Date header
 * feeds the shared clock, whose correction goes into later signatures. A 401 can lead to a counter
 * resync or a clock adoption, and a 404 or 409 on access to a new registration. The identity must
 * be registered before a device-signed request can go out.
 */
#include "kelbo-engine/hub/client.h"

#include <fmt/format.h>

#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/contract/signing.h"

namespace kelbo::hub {

namespace {

using Steady = std::chrono::steady_clock;
constexpr char kCounterRegression[] = "A_AUTH_COUNTER_REGRESSION";
// Code for a 200 answer that lacks a field the client cannot do without.
constexpr char kHttpError[] = "A_HTTP_ERROR";
constexpr char kLastWord[] = "последнего";  // "of the last", before the service's last counter
// Searched for in LowerText output, so it has to stay in lower case itself; as a stem it matches
// whatever ending follows.
constexpr char kStampStem[] = "метк";       // stem of the service's word for a time stamp

int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t Millis(Steady::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// For log lines: a base that does not parse is shown whole rather than dropped.
std::string HostOf(const std::string& base) {
  auto hp = URLHostPort(base);
  return hp ? hp->first : base;
}

std::string PresentOrNone(const std::string& s) { return s.empty() ? "none" : "present"; }

// Joins with single spaces inside brackets: two entries a and b give "[a b]", and an empty list
// gives "[]".
std::string GoList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + base::StripControl(v[i]);
  return out + "]";
}

}  // namespace

// Works on UTF-8 bytes without decoding. Upper-case Cyrillic sits behind the lead byte D0, but the
// lower-case half from р on needs the lead byte D1: М, D0 9C, becomes D0 BC, while Р, D0 A0,
// becomes D1 80. Every replacement is as long as what it replaces, so the size reserved here is
// exact. Other bytes pass through unchanged.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xd0 && i + 1 < s.size()) {
      const auto d = static_cast<uint8_t>(s[i + 1]);
      if (d >= 0x90 && d <= 0x9f) {  // А..П → а..п
        out += '\xd0';
        out += static_cast<char>(d + 0x20);
      } else if (d >= 0xa0 && d <= 0xaf) {  // Р..Я → р..я
        out += '\xd1';
        out += static_cast<char>(d - 0x20);
      } else if (d == 0x81) {  // Ё → ё
        out += "\xd1\x91";
      } else {
        // Other characters behind D0, lower-case а to п among them, are copied as a pair, because
        // the step below skips the second byte.
        out += static_cast<char>(c);
        out += static_cast<char>(d);
      }
      ++i;
    } else {
      // Also takes a D0 that ends the text and has no second byte to read.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Looks for the word, then white space, then digits: "не больше последнего 5" gives 5. An
// occurrence without that tail is passed over and the search goes on one byte further. The match
// is case-sensitive, unlike the stamp test in classify401.
std::optional<uint64_t> LastCounterFromDetail(std::string_view detail) {
  const std::string_view word = kLastWord;
  for (size_t at = detail.find(word); at != std::string_view::npos;
       at = detail.find(word, at + 1)) {
    size_t i = at + word.size();
    const size_t ws = i;
    while (i < detail.size() &&
           std::string_view(" \t\n\v\f\r").find(detail[i]) != std::string_view::npos)
      ++i;
    // At least one space is required, so digits glued to the word do not count.
    if (i == ws) continue;
    const size_t digits = i;
    while (i < detail.size() && detail[i] >= '0' && detail[i] <= '9') ++i;
    if (i == digits) continue;
    uint64_t v = 0;
    for (size_t k = digits; k < i; ++k) {
      const uint64_t d = static_cast<uint64_t>(detail[k] - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
      // 1844674407370955161, a next digit of 5 just reaches UINT64_MAX and passes, while 6 lowers
      // the limit to 1844674407370955160 and is refused.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;  // unreadable: too large
      v = v * 10 + d;
    }
    return v;
  }
  return std::nullopt;
}

APIError APIErrorFrom(const HttpResponse& resp) {
  APIError e;
  e.status = resp.status;
  // A body that is not a JSON object is no failure here: both words stay empty and the status
  // alone makes the code below.
  if (auto j = base::ParseJson(resp.body); j && j->is_object()) {
    e.code = base::GetString(*j, "error").value_or("");
    e.detail = base::GetString(*j, "detail").value_or("");
  }
  if (e.code.empty()) e.code = "HTTP_" + std::to_string(resp.status);
  const std::string ra = resp.Header("retry-after");
  // Digits only, nine at most, so stoll can neither throw nor overflow. The date form of the
  // header is ignored, leaving retry_after at its default.
  if (!ra.empty() && ra.size() <= 9 && ra.find_first_not_of("0123456789") == std::string::npos) {
    e.retry_after = std::chrono::seconds(std::stoll(ra));
  }
  return e;
}

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  log_ = cfg_.Log.With("hub");
  // now() calls this function without a check, so it must be filled in before the first request.
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
  if (!cfg_.Clock) cfg_.Clock = std::make_shared<hub::Clock>("", cfg_.Log.With("clock"));
  if (!cfg_.Dial) {
    cfg_.Dial = [](const base::Context& ctx, std::string_view, std::string_view address) {
      return DialTCP(ctx, address, kDefaultDialTimeout);
    };
  }
  http_.ca_pem = cfg_.CAPem;
  http_.max_body = kMaxAnswerBytes;
  // The lambda keeps a pointer to this object, so the client has to stay where it was constructed
  // for as long as http_ is used.
  http_.dial = [this](const base::Context& ctx, std::string_view network,
                      std::string_view address) { return dial(ctx, network, address); };
}

void Client::event(const std::string& name, const std::string& text) {
  if (cfg_.OnEvent) cfg_.OnEvent(name, text);
}

base::Result<Socket> Client::dial(const base::Context& ctx, std::string_view network,
                                  std::string_view address) {
  const std::vector<std::string> fallback =
      cfg_.Endpoints ? cfg_.Endpoints().addresses : std::vector<std::string>{};
  // With fallback addresses at hand the first try gets 2 s, so a name that hangs leaves time for
  // them; without any, it may use the whole context.
  auto first =
      cfg_.Dial(fallback.empty() ? ctx : ctx.WithTimeout(kFirstDialLimit), network, address);
  // This asks the caller's context, not the shortened one: running into the 2 s limit still leads
  // to the fallbacks, while a cancelled caller stops here.
  if (first || ctx.Done() || fallback.empty()) return first;
  for (const std::string& alt : fallback) {
    if (alt == address) continue;
    auto conn = cfg_.Dial(ctx, network, alt);
    if (conn) {
      log_.Warnf("T4R-174: API by name failed ({}) → connected by catalog address {}",
                 first.error().message(), base::StripControl(alt));
      return conn;
    }
    log_.Warnf("API fallback address {} failed too: {}", base::StripControl(alt),
               conn.error().message());
  }
  // The first failure is returned, as it tells about the address that was asked for; those of the
  // fallbacks are in the log.
  return first;
}

base::Result<HttpResponse> Client::send(const base::Context& ctx, const std::string& method,
                                        const std::string& path, const Headers& headers,
                                        std::chrono::seconds deadline, const std::string& body) {
  std::vector<std::string> bases =
      cfg_.Endpoints ? cfg_.Endpoints().base_urls : std::vector<std::string>{};
  // The built-in base comes last, behind the catalog's. The comparison is by exact text and runs
  // before slashes are trimmed, so two spellings of one address are both tried.
  if (!cfg_.APIBase.empty() && std::find(bases.begin(), bases.end(), cfg_.APIBase) == bases.end()) {
    bases.push_back(cfg_.APIBase);
  }
  std::optional<base::Error> last;
  for (const std::string& base_url : bases) {
    // Paths start with a slash, so those at the end of the base are cut to avoid doubling it.
    std::string trimmed = base_url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    HttpRequest req{method, trimmed + path, headers, body};
    const auto start = Steady::now();
    // Taken before the exchange and handed to Measure with the answer's Date header.
    const auto device_time = now();
    // The deadline starts anew for each base: with 20 s and two bases that hang, the walk can last
    // about 40 s unless the context ends it.
    auto resp = Exchange(ctx, req, start + deadline, http_);
    if (!resp) {
      last = resp.error();
      // An answer whose body broke off moves on to the next address without a line.
      if (!resp.error().Is<BodyNotRead>()) {
        log_.Warnf("{} {} via {} failed after {}ms: {}", method, path,
                   base::StripControl(HostOf(base_url)), Millis(Steady::now() - start),
                   resp.error().message());
      }
      if (ctx.Done()) break;
      continue;
    }
    // Done for any status, so classify401 finds a fresh measurement after a refusal. The status is
    // not judged here: a 500 is an answer and ends the walk.
    cfg_.Clock->Measure(resp->Header("date"), device_time);
    log_.Debugf("{} {} → {} ({} bytes, {}ms)", method, path, resp->status, resp->body.size(),
                Millis(Steady::now() - start));
    return resp;
  }
  // A caller who gave up gets the context's own error, not a TransportError that would blame the
  // network.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(TransportError{last.value_or(base::Error("no API base address"))}.ToError());
}

base::Result<BootstrapResult> Client::Bootstrap(const base::Context& ctx, const std::string& etag) {
  Headers h;
  if (!etag.empty()) h.emplace_back("If-None-Match", etag);
  auto resp = send(ctx, "GET", "/v1/bootstrap", h, kBootstrapDeadline, "");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 304) {
    log_.Debugf("bootstrap → 304 (etag {})", base::StripControl(etag));
    // The caller's own tag goes back with an empty envelope, so the caller must still hold the one
    // it belongs to.
    return BootstrapResult{true, "", etag};
  }
  if (resp->status == 200) {
    const std::string got = resp->Header("etag");
    log_.Infof("bootstrap → 200, {} bytes, etag {}", resp->body.size(), base::StripControl(got));
    return BootstrapResult{false, std::move(resp->body), got};
  }
  return base::Fail(APIErrorFrom(*resp).ToError());
}

// Draws a new nonce and time stamp on every call, so a retry is a newly signed request. The values
// in the headers and the body sent must be those given to SignRequest, or the signature would not
// match. Within one call, send offers the same signed headers to each base it tries.
base::Result<HttpResponse> Client::signedOnce(const base::Context& ctx, const std::string& path,
                                              const std::string& body, const base::Bytes& key,
                                              const std::string& device, uint64_t counter) {
  // The clock's correction is applied here, which is why adopting the server's time makes a retry
  // worthwhile.
  const int64_t ts = Unix(cfg_.Clock->Now(now()));
  base::Bytes nonce_raw(16);
  base::CryptoRandom().Fill(nonce_raw);
  const std::string nonce = base::Base64Encode(nonce_raw);
  auto sig = contract::SignRequest(key, "POST", path, ts, counter, base::AsBytes(body), nonce);
  if (!sig) return std::unexpected(sig.error());
  Headers h = {{"Content-Type", "application/json"},        {"X-Auth-Device", device},
               {"X-Auth-Ts", std::to_string(ts)},           {"X-Auth-Nonce", nonce},
               {"X-Auth-Counter", std::to_string(counter)}, {"X-Auth-Sig", *sig}};
  return send(ctx, "POST", path, h, kSignedDeadline, body);
}

bool Client::adoptServerClock(const HttpResponse& resp, std::string_view source) {
  auto [skew, changed] = cfg_.Clock->Adopt(resp.Header("date"), now());
  // No change means a retry would sign with the same correction, so the 401 is left for the caller
  // to classify.
  if (!changed) return false;
  const int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(skew).count();
  log_.Warnf(
      "T4R-174: 401 with the server clock {}s away from ours → signing with the correction and "
      "retrying once",
      sec);
  std::string_view src = source;
  // Turns "/v1/access" into "access"; Register already passes the short form.
  if (src.starts_with("/v1/")) src.remove_prefix(4);
  event("clock-skew", fmt::format("skew={} source={}", sec, src));
  return true;
}

// Called once the retries are used up. A 401 counts as clock trouble if its detail mentions the
// time stamp or the measured skew is beyond the window: 301 s in either direction does, exactly
// 300 s does not. Other errors keep their APIError, so callers can still read the status.
base::Error Client::classify401(const APIError& e) {
  if (e.status != 401) return e.ToError();
  const auto measured = cfg_.Clock->Measured();
  const bool stamp = LowerText(e.detail).find(kStampStem) != std::string::npos;
  if (stamp || measured > kClockWindow || measured < -kClockWindow) {
    log_.Errorf(
        "T4R-174: 401 persists, device clock is {}s off the server (window ±{}s) → C_CLOCK_SKEW",
        std::chrono::duration_cast<std::chrono::seconds>(measured).count(), kClockWindow.count());
    return ClockSkewError{measured}.ToError();
  }
  log_.Errorf("T4R-174: signature refused: {} {}", base::StripControl(e.code),
              base::StripControl(e.detail));
  return e.ToError();
}

base::Status Client::Register(const base::Context& ctx) {
  if (cfg_.TenantKey.size() != 64) {
    log_.Errorf("T4R-174: register impossible — this build carries no tenant key");
    return base::Fail(kErrNoTenantKey);
  }
  if (!cfg_.Identity) return base::Fail("hub: no identity manager");
  auto id = cfg_.Identity->Get(ctx);
  if (!id) return std::unexpected(id.error());
  base::Json body;
  // A missing code is sent as JSON null, not as an empty string.
  body["account_code"] =
      id->account_code.empty() ? base::Json(nullptr) : base::Json(id->account_code);
  body["device"] = {{"api_public_key", id->APIPublicKeyBase64()},
                    {"app_version", cfg_.AppVersion},
                    {"device_check", nullptr},
                    {"os_version", cfg_.OSVersion},
                    {"platform", cfg_.Platform}};
  // Serialized once, so both attempts sign and send the same bytes.
  const std::string text = base::Dump(body);
  log_.Infof("register: platform={} app={} os={} account_code={}", cfg_.Platform, cfg_.AppVersion,
             cfg_.OSVersion, PresentOrNone(id->account_code));
  const std::string path = "/v1/register";
  // Signed with the tenant key under the name "tenant" and counter 0. The device's persisted
  // counter is not touched, so a retry may use 0 again.
  auto resp = signedOnce(ctx, path, text, cfg_.TenantKey, "tenant", 0);
  if (resp && resp->status == 401 && adoptServerClock(*resp, "register")) {
    resp = signedOnce(ctx, path, text, cfg_.TenantKey, "tenant", 0);
  }
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return base::Fail(classify401(APIErrorFrom(*resp)));
  std::string device_id, account_code;
  if (auto j = base::ParseJson(resp->body); j && j->is_object()) {
    device_id = base::GetString(*j, "device_id").value_or("");
    account_code = base::GetString(*j, "account_code").value_or("");
  }
  // A 200 without an id becomes an APIError with status 200, which matches neither of the statuses
  // that make Access register again.
  if (device_id.empty()) {
    return base::Fail(APIError{200, kHttpError, "register answer has no device_id", {}}.ToError());
  }
  return cfg_.Identity->SetRegistration(ctx, device_id, account_code);
}

// Runs the whole exchange inside mgr.Locked, from loading the identity to the last retry, so a
// counter is drawn, sent and answered before the next exchange under that lock draws its own.
base::Result<std::string> Client::signedExchange(const base::Context& ctx, const std::string& path,
                                                 const std::string& body) {
  if (!cfg_.Identity) return base::Fail("hub: no identity manager");
  identity::Manager& mgr = *cfg_.Identity;
  return mgr.Locked(ctx, [&]() -> base::Result<std::string> {
    auto id = mgr.Load();
    if (!id) return std::unexpected(id.error());
    if (!id->Registered()) return base::Fail(kErrNotRegistered);
    auto key = id->APIPrivateKey();
    if (!key) return std::unexpected(key.error());
    // Each flag allows its cure once, which bounds the loop at three requests: the first, one
    // after a counter resync and one after a clock adoption.
    bool resynced = false, adopted = false;
    for (;;) {
      // Every attempt takes a new counter, also when only the clock was at fault.
      auto counter = mgr.NextCounter();
      if (!counter) return std::unexpected(counter.error());
      auto resp = signedOnce(ctx, path, body, *key, id->device_id, *counter);
      if (!resp) return std::unexpected(resp.error());
      if (resp->status >= 200 && resp->status < 300) return std::move(resp->body);
      APIError e = APIErrorFrom(*resp);
      if (e.status != 401) return base::Fail(e.ToError());
      // A second regression skips this branch and goes on to the clock test and then to
      // classification.
      if (e.code == kCounterRegression && !resynced) {
        resynced = true;
        auto last = LastCounterFromDetail(e.detail);
        if (!last) {
          log_.Errorf(
              "T4R-174: counter regression without a parsable server value ({}) → giving up",
              logx::Quote(e.detail));
          return base::Fail(e.ToError());
        }
        auto r = mgr.ResyncCounter(*last);
        if (!r) return std::unexpected(r.error());
        // r->now is the stored value and the next attempt sends one more: after a resync to 57 the
        // event says now=58, the counter that goes out.
        event("counter-resync",
              fmt::format("was={} server_last={} now={}", r->was, *last, r->now + 1));
        continue;
      }
      if (!adopted && adoptServerClock(*resp, path)) {
        adopted = true;
        continue;
      }
      return base::Fail(classify401(e));
    }
  });
}

// Makes one attempt, without registering; Access has checked that the identity manager exists.
base::Result<hub::Access> Client::access(const base::Context& ctx) {
  // Read again on every attempt, because Access may have reset the identity since the last one.
  auto id = cfg_.Identity->Get(ctx);
  if (!id) return std::unexpected(id.error());
  base::Json body;
  body["tunnel_public_key"] = id->TunnelPublicKeyBase64();
  auto answer = signedExchange(ctx, "/v1/access", base::Dump(body));
  if (!answer) return std::unexpected(answer.error());
  auto a = hub::Access::FromJson(*answer);
  // A grant that cannot be parsed and one without an address end in the same error; the parser's
  // own message is not passed on.
  if (!a || a->tunnel_ip.empty()) {
    return base::Fail(APIError{200, kHttpError, "access answer has no tunnel_ip", {}}.ToError());
  }
  // Plain device time, without the clock's correction; the remaining times in the log line are
  // counted from it.
  const int64_t t = Unix(now());
  a->fetched_at = t;
  log_.Infof(
      "access ok: tunnel_ip={} dns={} ready_deadline=+{}s expires=+{}h tls_token={} stealth={}",
      base::StripControl(a->tunnel_ip), GoList(a->dns), a->ready_deadline - t,
      (a->expires_at - t) / 3600, a->tls && !a->tls->token.empty() ? "present" : "none",
      base::StripControl(a->stealth));
  return a;
}

base::Result<hub::Access> Client::Access(const base::Context& ctx) {
  if (!cfg_.Identity) return base::Fail("hub: no identity manager");
  auto id = cfg_.Identity->Get(ctx);
  if (!id) return std::unexpected(id.error());
  if (!id->Registered()) {
    if (auto r = Register(ctx); !r) return std::unexpected(r.error());
  }
  auto first = access(ctx);
  if (first) return first;
  // Only an APIError carries a status to act on; transport and clock errors go back as they are.
  const APIError* e = first.error().As<APIError>();
  if (!e) return first;
  if (e->status == 404) {
    log_.Warnf("T4R-174: access → 404 device unknown → registering again with the same key");
    // Drops the registration but keeps the keys, while the 409 branch below resets the identity
    // itself.
    if (auto r = cfg_.Identity->ForgetRegistration(ctx); !r) return std::unexpected(r.error());
  } else if (e->status == 409) {
    if (auto r = cfg_.Identity->Reset(ctx, "409 " + e->code); !r) return std::unexpected(r.error());
  } else {
    return first;
  }
  if (auto r = Register(ctx); !r) return std::unexpected(r.error());
  // The second result is final: another 404 or 409 is returned, so there is no endless
  // registering.
  return access(ctx);
}

void Client::Release(const base::Context& ctx) {
  if (!cfg_.Identity) return;
  auto id = cfg_.Identity->Get(ctx);
  // Without a registration there is no device to sign for, and none is made just to release.
  if (!id || !id->Registered()) return;
  base::Json body;
  body["tunnel_public_key"] = id->TunnelPublicKeyBase64();
  auto r = signedExchange(ctx, "/v1/access/release", base::Dump(body));
  if (r) {
    log_.Infof("access released");
  } else {
    log_.Warnf("access release refused, ignored: {}", r.error().message());
  }
}

base::Result<int> Client::Telemetry(const base::Context& ctx, const std::string& batch_id,
                                    const std::vector<std::string>& lines) {
  // The lines go out exactly as buffered, so the body is put together by hand.
  std::string body = "{\"batch_id\":" + base::Dump(base::Json(batch_id)) + ",\"lines\":[";
  for (size_t i = 0; i < lines.size(); ++i) {
    // Each line is parsed before it is spliced in, since a broken one would spoil the whole body.
    // One bad line fails the batch, and nothing has been sent by then.
    if (!base::ParseJson(lines[i])) return base::Fail("hub: telemetry line is not JSON");
    if (i) body += ',';
    body += lines[i];
  }
  body += "]}";
  auto answer = signedExchange(ctx, "/v1/telemetry", body);
  if (!answer) return std::unexpected(answer.error());
  auto j = base::ParseJson(*answer);
  // The exchange itself succeeded, so an unreadable answer or a count outside 0 to INT32_MAX is
  // reported as zero accepted, not as an error.
  if (!j) return 0;
  auto accepted = base::GetInt(*j, "accepted");
  if (!accepted || *accepted < 0 || *accepted > INT32_MAX) return 0;
  return static_cast<int>(*accepted);
}

}  // namespace kelbo::hub
