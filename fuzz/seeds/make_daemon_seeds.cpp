// Writes the daemon fuzzers' seeds with the daemon's own writers and the test doubles: run it
// with the fuzz directory of the source tree as its argument after a format changes, and
// commit what it writes. Seeds that depend on fixed keys use the fuzzers' own fixed sealer.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/common/fixed_sealer.h"
#include "fuzz/common/scratch.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/catalog/store.h"
#include "kelbo-engine/core/state.h"
#include "kelbo-engine/hub/access.h"
#include "kelbo-engine/hub/clock.h"
#include "kelbo-engine/identity/identity.h"
#include "kelbo-engine/ladder/memory.h"
#include "kelbo-engine/ladder/upgrade.h"
#include "kelbo-engine/ladder/ws_frame.h"
#include "kelbo-engine/telemetry/telemetry.h"
#include "kelbo-engine/wg/packets.h"
#include "testbed/api/catalog_spec.h"

namespace {

using namespace kelbo;
namespace fs = std::filesystem;

// Zero bytes survive the copy because the string is built from the iterator range and not from a C
// string; the frames and packets below contain them.
std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The catalog documents the API double would serve for a few descriptions.
std::vector<std::pair<std::string, std::string>> Documents() {
  // The network ID and the time are the constants the envelope and catalog fuzzers open with, so
  // the sealed documents are judged against the same network and the same "now" they were made
  // for.
  testbed::CatalogDefaults d{fuzzing::kNetworkID, fuzzing::kNow, "https://api.example.test",
                             "192.0.2.1:443"};
  // Order matters here: SocketLines and StateFiles take the "chains" document by its position,
  // index 1.
  std::vector<std::pair<std::string, std::string>> out;

  testbed::CatalogSpec small;
  // 43 characters and one "=" make 44, the length of 32 bytes in padded base64. The other made-up
  // keys are built the same way with another letter.
  small.nodes = {
      {"de-1", std::string(43, 'A') + "=", "DE", "Berlin", 100, {}, {{"192.0.2.10", 51820}}, {}}};
  out.emplace_back("one-node", testbed::CatalogDocument(small, d));

  testbed::CatalogSpec full;
  full.version = 7;
  full.path_policy = base::Json{{"ladder",
                                 {{"failures_per_entry", 2},
                                  {"entries_before_fallback", 2},
                                  {"refresh_catalog_before_terminal", true}}},
                                {"probe", {{"window_sec", 6}}}};
  full.awg_params = base::Json{{"jc", 4}, {"jmin", 40}};
  // The three nodes differ so that one seed reaches several shapes: two endpoints plus a TLS one,
  // a missing number (nullopt) with a "leave" entry, and a country written in lower case beside
  // the same country in capitals.
  full.nodes = {{"de-fra-1",
                 std::string(43, 'B') + "=",
                 "DE",
                 "Frankfurt",
                 100,
                 {},
                 {{"198.51.100.10", 51820}, {"198.51.100.10", 443, "wg", "udp"}},
                 testbed::TlsSpec{"198.51.100.10", 443, std::string(64, '0')}},
                {"nl-ams-1",
                 std::string(43, 'C') + "=",
                 "NL",
                 "Amsterdam",
                 std::nullopt,
                 {"leave"},
                 {{"198.51.100.20", 51820}},
                 {}},
                {"nl-ams-2",
                 std::string(43, 'D') + "=",
                 "nl",
                 "Amsterdam",
                 3,
                 {},
                 {{"198.51.100.21", 51820}},
                 {}}};
  // The pairs refer to nodes by the ids given above, so renaming a node means changing them too.
  // Both lead to de-fra-1, on different ports.
  full.multihop_pairs = {{"nl-ams-1", "de-fra-1", 51821}, {"nl-ams-2", "de-fra-1", 51822}};
  out.emplace_back("chains", testbed::CatalogDocument(full, d));

  // Only the two times differ from the one-node document: issued ten days before kNow and expired
  // one day before it. The catalog fuzzer carries on with an expired envelope as well as an
  // accepted one, so this seed still reaches its parser.
  testbed::CatalogSpec expired = small;
  expired.issued_at = fuzzing::kNow - 10 * 86'400;
  expired.expires_at = fuzzing::kNow - 86'400;
  out.emplace_back("expired", testbed::CatalogDocument(expired, d));
  return out;
}

void EnvelopeAndCatalog() {
  const fuzzing::FixedSealer sealer;
  for (const auto& [name, doc] : Documents()) {
    // This target seals its input itself, so it gets the bare document; the envelope target takes
    // its input as it arrives and gets the sealed text. Both use FixedSealer's keys, which is why
    // the signatures match the roots there.
    fuzzing::WriteSeed("catalog_fuzz_document", name + ".json", doc);
    fuzzing::WriteSeed("contract_fuzz_envelope", name + ".json", sealer.Seal(doc));
  }
}

void ApiAnswers() {
  hub::Access a;
  a.tunnel_public_key = std::string(43, 'T') + "=";
  a.tunnel_ip = "100.64.3.7";
  a.dns = {"100.64.0.53", "100.64.0.54"};
  a.expires_at = fuzzing::kNow + 86'400;
  a.ready_deadline = fuzzing::kNow + 30;
  a.stealth = "off";
  a.tls = hub::AccessTLS{"tok-0123456789", fuzzing::kNow + 3600};
  fuzzing::WriteSeed("hub_fuzz_api_answer", "access.json", base::Dump(a.ToJson()));
  // The same grant is written again without its optional parts: no TLS token and an empty DNS
  // list.
  a.tls.reset();
  a.dns.clear();
  fuzzing::WriteSeed("hub_fuzz_api_answer", "access-no-tls.json", base::Dump(a.ToJson()));
  // The double's refusals and other answers.
  fuzzing::WriteSeed("hub_fuzz_api_answer", "refusal.json",
                     base::Dump(base::Json{{"error", "A_BUSY"}, {"detail", "later"}}));
  // The detail holds two counters, the refused 5 and the last accepted 41, so a reader of the last
  // counter has to tell them apart. Its Cyrillic letters also take the target's lower-casing
  // through multi-byte text.
  fuzzing::WriteSeed("hub_fuzz_api_answer", "counter.json",
                     base::Dump(base::Json{{"error", "A_AUTH_COUNTER_REGRESSION"},
                                           {"detail", "счётчик 5 не больше последнего 41"}}));
  fuzzing::WriteSeed("hub_fuzz_api_answer", "register.json",
                     base::Dump(base::Json{{"device_id", "d-1f2e"}, {"account_code", "K-7788"}}));
  fuzzing::WriteSeed("hub_fuzz_api_answer", "telemetry.json",
                     base::Dump(base::Json{{"accepted", 2}}));
  // At 29 bytes this is within the target's limit of 64 for trying the body as a date, and within
  // its limit of 40 for using it as a Retry-After header too.
  fuzzing::WriteSeed("hub_fuzz_api_answer", "date.txt", "Thu, 17 Dec 2026 19:00:00 GMT");
  fuzzing::WriteSeed("hub_fuzz_api_answer", "retry-after.txt", "30");
}

void Bridge() {
  // Must equal kKey in the bridge fuzzer. With another key the accept value would not match, and
  // the target would return before reading a single frame.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // The answers the bridge double writes, then frames as the daemon's own writer frames them.
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: " +
      ladder::AcceptValue(key) + "\r\n\r\n";
  std::vector<uint8_t> frames;
  // 148 bytes is more than the 125 a WebSocket frame's short length field can hold, so this frame
  // and the 300-byte one use the 16-bit length, while the ping and the close use the short form.
  const std::vector<uint8_t> dgram(148, 0x04);
  ladder::AppendFrame(frames, ladder::kOpBinary, dgram);
  ladder::AppendFrame(frames, ladder::kOpPing, base::AsBytes(std::string_view("hb")));
  ladder::AppendFrame(frames, ladder::kOpBinary, std::vector<uint8_t>(300, 0x01));
  // The close payload is a status code in network byte order: 0x03e8 is 1000, a normal closure.
  ladder::AppendFrame(frames, ladder::kOpClose, std::vector<uint8_t>{0x03, 0xe8});
  fuzzing::WriteSeed("ladder_fuzz_bridge", "accepted", ok + AsText(frames));
  // The double's own server frames are not masked.
  std::string plain = ok;
  // 0x82 is a final binary frame; 0x04 has the mask bit clear and gives the length of "wg!!".
  plain += "\x82\x04wg!!";
  // The header's length is passed explicitly because its last byte is zero and would end a C
  // string early. 0x7e announces a 16-bit length, and 0x0100 is 256, the number of "x" bytes that
  // follow.
  plain += std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'x');
  fuzzing::WriteSeed("ladder_fuzz_bridge", "unmasked", plain);
  fuzzing::WriteSeed(
      "ladder_fuzz_bridge", "refused",
      "HTTP/1.1 401 Refused\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused");
}

void ProbeAnswers() {
  const wg::IPv4 resolver{100, 64, 0, 53}, tunnel{100, 64, 7, 2};
  // The echo the probe sends, answered the way a host answers it: from the resolver, type 0.
  wg::Packet echo = wg::icmpEcho(resolver, tunnel, 0x5a17, 3);
  // Byte 20 is the first after an IPv4 header without options, which is where ICMP keeps its type.
  echo[20] = 0;
  fuzzing::WriteSeed("wg_fuzz_probe_answer", "echo-reply", AsText(echo));
  // The DNS query the probe sends, turned into its answer: addresses and ports swapped, QR set.
  wg::Packet q = wg::dnsQuery(tunnel, resolver, 31337, 0x1234, "probe.example.com");
  // Bytes 12 to 15 of the IPv4 header are the source address and 16 to 19 the destination. The UDP
  // ports follow at 20 and 22, two bytes each, hence the two swaps below.
  for (int i = 0; i < 4; ++i) std::swap(q[12 + i], q[16 + i]);
  std::swap(q[20], q[22]);
  std::swap(q[21], q[23]);
  // The DNS header starts at 28, after 20 bytes of IPv4 and 8 of UDP. Its first two bytes are the
  // ID, so byte 30 is the upper flags byte, whose top bit is QR.
  q[30] |= 0x80;
  fuzzing::WriteSeed("wg_fuzz_probe_answer", "dns-answer", AsText(q));
}

// Lines the daemon's socket sends, as its writers make them: replies {"ok","result"} and state
// notices {"data","event"}.
void SocketLines() {
  // Each reply ends with its own newline, so callers can join several into one seed by plain
  // concatenation.
  const auto reply = [](const base::OrderedJson& result) {
    return base::Dump(base::OrderedJson{{"ok", true}, {"result", result}}) + "\n";
  };
  const auto notice = [](const base::OrderedJson& data) {
    return base::Dump(base::OrderedJson{{"data", data}, {"event", "state"}}) + "\n";
  };
  core::Vpn2State st;
  st.phase = "connected";
  st.country = "DE";
  st.node_id = "de-fra-1";
  st.path = "wg";
  st.port = 51820;
  st.updated_at = fuzzing::kNow;
  core::Vpn2State failed;
  failed.phase = "failed";
  failed.failure = std::make_shared<core::Vpn2Failure>(
      core::Vpn2Failure{"A_API_UNREACHABLE", "catalog", "", "no route", "a-1"});
  fuzzing::WriteSeed("tunnel_client_fuzz_lines", "state-reply", reply(st.ToJson()));
  fuzzing::WriteSeed("tunnel_client_fuzz_lines", "notices",
                     notice(st.ToJson()) + notice(failed.ToJson()));
  // The document is parsed directly, without an envelope. If it does not parse, the program stops
  // rather than write a seed without a catalog.
  auto cat = catalog::Parse(Documents()[1].second);
  if (!cat) std::exit(1);
  fuzzing::WriteSeed(
      "tunnel_client_fuzz_lines", "catalog-reply",
      reply(catalog::Vpn2Catalog::Of(*cat).ToJson()) +
          reply(catalog::Vpn2Catalog::Error("catalog signature: no valid key").ToJson()));
  // Built by hand because reply() sets "ok" to true. The second line is a successful reply whose
  // result is a bare number instead of an object.
  fuzzing::WriteSeed("tunnel_client_fuzz_lines", "refusal",
                     base::Dump(base::OrderedJson{
                         {"ok", false}, {"error", "core: a session is already running"}}) +
                         "\n" + reply(base::OrderedJson(3)));
}

void StateFiles() {
  // One target covers several files, so a seed's first line names the file and everything after
  // that first newline is its content, which may be binary or contain more newlines.
  const auto put = [](const std::string& seed, const std::string& file, const std::string& text) {
    fuzzing::WriteSeed("svc_fuzz_state_files", seed, file + "\n" + text);
  };
  core::Vpn2State st;
  st.phase = "connected";
  st.country = "DE";
  st.node_id = "de-fra-1";
  st.city = "Frankfurt";
  st.via = "udp";
  st.path = "wg";
  st.port = 51820;
  st.attempt_id = "a-77";
  st.connected_at = fuzzing::kNow - 60;
  st.updated_at = fuzzing::kNow;
  put("state-connected", "state.json", base::Dump(st.ToJson()));
  // The same state is reused, so the failed seed still carries the node, port and connection time
  // of the connected one.
  st.phase = "failed";
  st.failure = std::make_shared<core::Vpn2Failure>(
      core::Vpn2Failure{"A_API_UNREACHABLE", "catalog", "E1", "no route", "a-78"});
  put("state-failed", "state.json", base::Dump(st.ToJson()));

  core::Request req{"NL", "DE", true, true, "app", false};
  put("connect-request", "connect-request.json", base::Dump(req.ToJson()));

  // This attempt is used twice: inside the session file below, and as the last record of the
  // telemetry file.
  telemetry::AttemptLine line;
  line.LineID = "l-1";
  line.AttemptID = "a-77";
  line.Ts = fuzzing::kNow;
  line.Path = "wg";
  line.PathChoiceReason = "probe_pick";
  line.Endpoint = telemetry::AttemptEndpoint{"de-fra-1", 51820, "udp", "wg"};
  line.LadderTrace = std::vector<telemetry::Trace>{{"de-fra-1", 51820, "wg", "", "ok"},
                                                   {"de-fra-1", 443, "tls", "tcp", "timeout"}};
  line.CatalogVersion = 7;
  line.EstablishedAt = fuzzing::kNow + 0.25;
  line.Alive60s = true;
  base::OrderedJson sess;
  sess["session_id"] = "s-0a1b";
  sess["last_seen_at"] = fuzzing::kNow;
  sess["uptime_sec"] = 3600;
  sess["include_all_networks"] = true;
  sess["attempt"] = line.ToJson();
  put("session", "session.json", base::Dump(sess));

  hub::Access a;
  a.tunnel_ip = "100.64.3.7";
  a.dns = {"100.64.0.53"};
  a.expires_at = fuzzing::kNow + 86'400;
  a.tls = hub::AccessTLS{"tok", fuzzing::kNow + 3600};
  a.fetched_at = fuzzing::kNow;
  put("grant", "grant.json", base::Dump(a.ToJson()));

  put("identity", "identity.bin", identity::Identity::Generate().Encode());
  identity::Identity reg = identity::Identity::Generate();
  // The device id and account code are the ones in the register answer that ApiAnswers writes.
  reg.device_id = "d-1f2e";
  reg.account_code = "K-7788";
  reg.counter = 41;
  put("identity-registered", "identity.bin", reg.Encode());

  // Files the daemon's own classes write into a scratch state directory.
  const fs::path& dir = fuzzing::ScratchDir();
  // A clock fixed at kNow, so the times these classes take from it do not depend on when the
  // program is run.
  const auto now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(fuzzing::kNow));
  };
  {
    ladder::Memory m(dir / "ladder-memory.json", now);
    m.RememberUDP("wifi:home", 51820);
    m.RememberTLS("eth:office");
    // The file is read while the object is still alive, so this relies on the calls above having
    // already written it. The blocks below read their files in the same way.
    put("ladder-memory", "ladder-memory.json", *base::ReadFile(dir / "ladder-memory.json"));
  }
  {
    const fuzzing::FixedSealer sealer;
    catalog::Store store(dir, fuzzing::kNetworkID, sealer.Roots(), logx::Logger());
    const auto docs = Documents();
    // The store is given the same sealer's roots and network ID, so the envelope verifies. A
    // refusal ends the program, as there would be no metadata to copy.
    if (!store.Apply(sealer.Seal(docs[1].second), "\"v7\"")) std::exit(1);
    put("catalog-meta", "catalog.meta.json", *base::ReadFile(dir / catalog::kMetaFile));
  }
  {
    // The recorder works on this buffer, so the buffer is declared first and destroyed last.
    telemetry::Buffer buf(dir, logx::Logger());
    telemetry::Recorder rec(buf, "1.0.0", "Debian 12", logx::Logger(), now);
    rec.Lifecycle("start", "app", "user", "s-0a1b", 0);
    rec.Logf("note", {{"k", "v"}});
    rec.Mem(1 << 20, 1 << 30, 60, 1000, 2000, "s-0a1b");
    rec.Attempt(line);
    put("telemetry", "telemetry.jsonl", *base::ReadFile(dir / "telemetry.jsonl"));
  }
  {
    // The adopted date lies 2,466,000 seconds (28 days and 13 hours) before the local time passed
    // with it, so the two clocks clearly disagree.
    hub::Clock c(dir / hub::kClockFile, logx::Logger());
    (void)c.Adopt("Thu, 17 Dec 2026 19:00:00 GMT", now());
    put("clock", "clock.json", *base::ReadFile(dir / hub::kClockFile));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // SeedMain sets the output directory before it calls this, and WriteSeed depends on that. A
  // failure part way exits with 1 and leaves the seeds already written in place.
  return fuzzing::SeedMain(argc, argv, [] {
    EnvelopeAndCatalog();
    ApiAnswers();
    Bridge();
    ProbeAnswers();
    SocketLines();
    StateFiles();
  });
}
