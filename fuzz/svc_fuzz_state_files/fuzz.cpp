// Fuzzes the files the daemon reads back from its state directory at start and while it runs.
// The input's first line names the file, the rest is its content; the content is written to a
// private directory and read through the daemon's own reader of that file, then what was read
// is written back the way the daemon would write it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/common/fixed_sealer.h"
#include "fuzz/common/scratch.h"
#include "kelbo-engine/base/clock.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/catalog/store.h"
#include "kelbo-engine/core/session_record.h"
#include "kelbo-engine/core/state.h"
#include "kelbo-engine/hub/access.h"
#include "kelbo-engine/hub/clock.h"
#include "kelbo-engine/identity/identity.h"
#include "kelbo-engine/ladder/memory.h"
#include "kelbo-engine/telemetry/telemetry.h"

namespace {

using namespace kelbo;
namespace fs = std::filesystem;

// A failed write ends the run, because the reader called next would not see this input.
void Put(const char* name, std::string_view content) {
  if (!base::WriteFileAtomic(fuzzing::ScratchDir() / name, content, 0600)) std::abort();
}

// Time stands still at the fixed second and Sleep returns true at once, so an input gives the same
// result on each run and costs no waiting.
class FixedClock : public base::Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(fuzzing::kNow)); }
  MonoTime Mono() const override { return MonoTime(); }
  bool Sleep(const base::Context&, std::chrono::nanoseconds) override { return true; }
};

// state.json and connect-request.json: what the daemon writes back, it must read back the same.
template <class T>
void RoundTrip(std::string_view text) {
  auto j = base::ParseOrderedJson(text);
  if (!j) return;
  auto v = T::FromJson(*j);
  // Refusing the text is a fine outcome; only a value that was accepted has to survive being
  // written and read again.
  if (!v) return;
  auto again = T::FromJson(*base::ParseOrderedJson(base::Dump(v->ToJson())));
  // Decoded values are compared, not texts, so an input that spells the same value in another way
  // is no failure.
  if (!again || !(*again == *v)) __builtin_trap();
}

void Session(std::string_view text) {
  auto rec = core::ReadSessionRecord(text);
  if (!rec) return;
  (void)rec->SecondsSinceSeen(fuzzing::kNow);
  if (rec->attempt) (void)base::Dump(rec->attempt->ToJson());
}

void Grant(std::string_view text) {
  auto g = hub::Access::FromJson(text);
  if (!g) return;
  auto again = hub::Access::FromJson(base::Dump(g->ToJson()));
  // For tls only its presence is compared, not its content.
  if (!again || again->tunnel_ip != g->tunnel_ip || again->dns != g->dns ||
      again->expires_at != g->expires_at || again->tls.has_value() != g->tls.has_value())
    __builtin_trap();
}

void LadderMemory(std::string_view text) {
  Put("ladder-memory.json", text);
  ladder::Memory m(fuzzing::ScratchDir() / "ladder-memory.json", [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(fuzzing::kNow));
  });
  (void)m.Get("wifi:home");
  // Whatever the file held, a port remembered now must be the one read back.
  m.RememberUDP("wifi:fuzz", 51820);
  if (m.Get("wifi:fuzz").port != 51820) __builtin_trap();
  m.Forget("wifi:fuzz");
}

void CatalogMeta(std::string_view text) {
  // The sealed catalog does not depend on the input, so it is built once and kept for all later
  // inputs. Its last argument lies 86'400 seconds, one day, past the time that FixedClock gives.
  static const fuzzing::FixedSealer sealer;
  static const std::string envelope = sealer.Seal(base::Dump(
      contract::testing::CatalogDocument(fuzzing::kNetworkID, 5, fuzzing::kNow + 86'400)));
  static const FixedClock clock;
  Put("catalog.sealed.json", envelope);
  Put("catalog.meta.json", text);
  catalog::Store store(fuzzing::ScratchDir(), fuzzing::kNetworkID, sealer.Roots(), logx::Logger(),
                       clock);
  // The sealed catalog beside it is good, so Load must succeed however broken the meta file is.
  // Apply then gets the same envelope on top of the state that this meta file led to.
  if (!store.Load()) __builtin_trap();
  (void)store.Apply(envelope, "\"e\"");
}

void IdentityFile(std::string_view text) {
  auto id = identity::Identity::Decode(text);
  if (!id) return;
  (void)id->valid();
  (void)id->APIPublicKeyBase64();
  (void)id->TunnelPublicKeyBase64();
  (void)id->APIPrivateKey();
  // An identity that was accepted must come back from its own encoding with the same counter,
  // device id and both keys.
  auto again = identity::Identity::Decode(id->Encode());
  if (!again || again->counter != id->counter || again->device_id != id->device_id ||
      again->api_seed != id->api_seed || again->tunnel_key != id->tunnel_key)
    __builtin_trap();
}

void TelemetryBuffer(std::string_view text) {
  Put("telemetry.jsonl", text);
  telemetry::Buffer buf(fuzzing::ScratchDir(), logx::Logger());
  auto lines = buf.Take(100);
  if (lines.size() > 100) __builtin_trap();
  // Only the first of the taken lines is removed, so Remove works on a buffer that may keep the
  // rest; with nothing taken it gets an empty list.
  if (!lines.empty()) lines.resize(1);
  buf.Remove(lines);
  if (buf.Len() > telemetry::kMaxBufferedLines) __builtin_trap();
}

void ClockFile(std::string_view text) {
  Put(hub::kClockFile, text);
  hub::Clock c(fuzzing::ScratchDir() / hub::kClockFile, logx::Logger());
  // Both calls get this fixed time, so the result does not hang on when the fuzzer runs.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(fuzzing::kNow));
  (void)c.Now(t);
  (void)c.Adopt("Thu, 17 Dec 2026 19:00:00 GMT", t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // For "clock.json\n{}" the name is "clock.json" and the text "{}". Without a newline there is no
  // name and the input is dropped; a newline at the very end gives an empty text, which is still
  // passed on.
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view name = in.substr(0, nl);
  const std::string_view text = in.substr(nl + 1);
  if (name == "state.json")
    RoundTrip<core::Vpn2State>(text);
  else if (name == "connect-request.json")
    RoundTrip<core::Request>(text);
  else if (name == "session.json")
    Session(text);
  else if (name == "grant.json")
    Grant(text);
  else if (name == "ladder-memory.json")
    LadderMemory(text);
  else if (name == "catalog.meta.json")
    CatalogMeta(text);
  else if (name == "identity.bin")
    IdentityFile(text);
  else if (name == "telemetry.jsonl")
    TelemetryBuffer(text);
  else if (name == "clock.json")
    ClockFile(text);
  // A name that matches none of the above, byte for byte, is ignored.
  return 0;
}
