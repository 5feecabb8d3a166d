// Fuzzes the socket's call decoder and command table with a host that answers at once:
// every line must get one reply that is a JSON object with a boolean "ok" and, when "ok" is
// false, a text "error".
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelbo-engine/base/json.h"
#include "kelbo-engine/cmd/kelbosvc/ipc.h"

namespace {

using namespace kelbo;

// Plays both the host and the engine, with Engine returning the object itself. Several answers
// depend on the arguments, so the fuzzer can reach success and error replies by input alone, and
// the same input gives the same answer.
class QuietHost : public svc::IpcHost, public svc::EngineCalls {
 public:
  svc::EngineCalls& Engine() override { return *this; }
  core::Vpn2State State() override { return {}; }
  base::Status Connect(const core::Request& req) override {
    // The length of the country picks the outcome: empty succeeds, an odd length such as "DEU"
    // gives a failure that carries the country text, and an even one such as "DE" gives the
    // session-running error.
    if (req.country.empty()) return {};
    if (req.country.size() % 2) {
      return std::unexpected(core::FailureError(std::make_shared<core::Vpn2Failure>(
          core::Vpn2Failure{"A_API_UNREACHABLE", "catalog", "", req.country, ""})));
    }
    return base::Fail(core::SessionRunningError());
  }
  void Disconnect(const std::string&) override {}
  base::Status RefreshCatalog(const base::Context&, bool forced) override {
    if (forced) return base::Fail("hub: unreachable");
    return {};
  }
  std::optional<base::Json> CatalogSummary() override { return std::nullopt; }
  base::Json KillSwitchStatus() override {
    return {{"blocking", false}, {"holding", false}, {"tunnel", false}};
  }
  base::Status SetKillSwitch(bool on) override {
    if (on) return base::Fail("nft -f: exit status 1: ");
    return {};
  }
  void Release(const base::Context&) override {}
  base::Result<int> FlushTelemetry(const base::Context&) override { return 0; }
  void Note(const std::string&, const std::map<std::string, std::string>&) override {}
  std::string LogTail(int64_t max) override {
    // A lone 0xC3 begins a UTF-8 sequence that never ends, so the reply has to stay valid JSON
    // around broken text. A max of 10 gives three such bytes.
    return std::string(static_cast<size_t>(max % 7), '\xc3');
  }
  base::Json Version() override { return {{"engine", "1"}}; }
  void AppAttempt(const std::string&, const std::string&, const std::string&, const std::string&,
                  bool) override {}
  std::optional<core::Vpn2State> HolderState() override { return std::nullopt; }
  std::optional<core::Request> LastRequest() override { return core::Request{}; }
  void Warn(const std::string&) override {}
  void Info(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietHost host;
  // Built with the size because the input has no terminator and may contain zero bytes.
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::string reply = svc::HandleCallLine(host, line);
  auto j = base::ParseJson(reply);
  // A trap crashes the process, which makes the fuzzer keep the input, and unlike assert it also
  // works with NDEBUG set.
  if (!j || !j->is_object()) __builtin_trap();
  auto ok = j->find("ok");
  if (ok == j->end() || !ok->is_boolean()) __builtin_trap();
  if (!ok->get<bool>()) {
    auto err = j->find("error");
    // An empty error text counts as a failure too.
    if (err == j->end() || !err->is_string() || err->get<std::string>().empty()) __builtin_trap();
  }
  return 0;
}
