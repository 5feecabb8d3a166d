// connect-time: how long the engine takes from a connect request to the phase "connected", and
// where that time goes, over UDP and over the TLS bridge (UDP to the node dropped in its
// namespace). The engine's real parts run in a client namespace against the API double and
// wireguard-go nodes (tests/engine_netns/engine_rig.h). Each run is connect → "connected" →
// disconnect → idle on one engine, so the catalog's ETag, the registered device and the ladder
// memory carry over from run to run as they do on a user's machine. Run as root.
//
//   connect-time [-n runs] [--udp-only | --tls-only] [-v]
//
// -v prints the engine's log of every run with the milliseconds since the request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelbo-engine/core/engine.h"
#include "tests/engine_netns/engine_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace rig = kelbo::core::engine_rig;

// "setup" is the request up to the phase "catalog" (the request file, the attempt, the marker).
const std::vector<std::string> kPhases = {"setup",    "catalog",  "access",
                                          "knocking", "starting", "verifying"};

// What one engine publishes and logs, stamped on arrival.
class Recorder {
 public:
  void Begin() {
    std::lock_guard lk(mu_);
    t0_ = Clock::now();
    phases_.clear();
    log_.clear();
  }
  void Phase(const std::string& phase) {
    std::lock_guard lk(mu_);
    phases_.emplace_back(phase, Clock::now());
  }
  void Log(const std::string& line) {
    std::lock_guard lk(mu_);
    log_.emplace_back(Clock::now(), line);
  }
  Clock::time_point Start() {
    std::lock_guard lk(mu_);
    return t0_;
  }
  std::vector<std::pair<std::string, Clock::time_point>> Phases() {
    std::lock_guard lk(mu_);
    return phases_;
  }
  std::vector<std::pair<Clock::time_point, std::string>> LogLines() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::mutex mu_;  // leaf: taken by the engine's listener and log writer on its tasks
  Clock::time_point t0_;
  std::vector<std::pair<std::string, Clock::time_point>> phases_;
  std::vector<std::pair<Clock::time_point, std::string>> log_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double total_ms = 0;
  std::map<std::string, double> phase_ms;
  std::string node, path;
};

// Time from the request to the first "connected", split by the phase it was spent in.
std::optional<Run> Split(Recorder& rec) {
  Run r;
  std::string phase = "setup";
  Clock::time_point since = rec.Start();
  for (const auto& [p, t] : rec.Phases()) {
    if (p == phase) continue;  // a change of fields within a phase
    r.phase_ms[phase] += Ms(t - since);
    since = t;
    phase = p;
    if (p == "connected") {
      r.total_ms = Ms(t - rec.Start());
      return r;
    }
  }
  return std::nullopt;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  if (q == 0.5) {
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

struct Summary {
  std::string name;
  std::vector<Run> runs;
};

bool Measure(rig::EngineRig& r, const std::string& name, int n, bool verbose, Summary& out) {
  auto rec = std::make_shared<Recorder>();
  auto engine = r.StartEngine([rec](kelbo::core::Config& c) {
    c.Log =
        kelbo::logx::Logger([rec](kelbo::logx::Level, const std::string& line) { rec->Log(line); });
  });
  if (!engine) {
    std::fprintf(stderr, "%s: engine: %s\n", name.c_str(), engine.error().message().c_str());
    return false;
  }
  (*engine)->OnState([rec](const kelbo::core::Vpn2State& s) { rec->Phase(s.phase); });
  out.name = name;
  std::printf("\n%s path, %d connects\n", name.c_str(), n);
  std::printf("%4s %9s", "run", "total");
  for (const auto& p : kPhases) std::printf(" %9s", p.c_str());
  std::printf("  node:path\n");
  for (int i = 1; i <= n; ++i) {
    rec->Begin();
    auto st = r.Connect();
    if (!st) {
      std::fprintf(stderr, "%s run %d: connect failed: %s\n", name.c_str(), i,
                   st.error().message().c_str());
      for (const auto& [t, line] : rec->LogLines()) {
        std::fprintf(stderr, "  %8.1f %s\n", Ms(t - rec->Start()), line.c_str());
      }
      return false;
    }
    auto state = (*engine)->State();
    auto run = Split(*rec);
    if (!run) {
      std::fprintf(stderr, "%s run %d: \"connected\" was never published\n", name.c_str(), i);
      return false;
    }
    run->node = state.node_id;
    run->path = state.path;
    std::printf("%4d %9.1f", i, run->total_ms);
    for (const auto& p : kPhases) std::printf(" %9.1f", run->phase_ms[p]);
    std::printf("  %s:%s\n", run->node.c_str(), run->path.c_str());
    if (verbose) {
      for (const auto& [t, line] : rec->LogLines()) {
        std::printf("       %8.1f  %s\n", Ms(t - rec->Start()), line.c_str());
      }
    }
    out.runs.push_back(*run);
    r.Disconnect("user");
    if ((*engine)->State().phase != "idle") {
      std::fprintf(stderr, "%s run %d: not idle after the disconnect\n", name.c_str(), i);
      return false;
    }
  }
  return true;
}

void Report(const Summary& s) {
  std::vector<double> totals;
  for (const auto& r : s.runs) totals.push_back(r.total_ms);
  std::printf("%-4s median %7.1f ms  p90 %7.1f ms  (n=%zu)  median by phase:", s.name.c_str(),
              Quantile(totals, 0.5), Quantile(totals, 0.9), s.runs.size());
  for (const auto& p : kPhases) {
    std::vector<double> v;
    for (const auto& r : s.runs) {
      auto it = r.phase_ms.find(p);
      v.push_back(it == r.phase_ms.end() ? 0 : it->second);
    }
    std::printf(" %s %.1f", p.c_str(), Quantile(v, 0.5));
  }
  std::printf("\n");
}

int Usage() {
  std::fprintf(stderr, "usage: connect-time [-n runs] [--udp-only | --tls-only] [-v]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 20;
  bool udp = true, tls = true, verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
      n = std::atoi(argv[++i]);
      if (n < 1) return Usage();
    } else if (!std::strcmp(argv[i], "--udp-only")) {
      tls = false;
    } else if (!std::strcmp(argv[i], "--tls-only")) {
      udp = false;
    } else if (!std::strcmp(argv[i], "-v")) {
      verbose = true;
    } else {
      return Usage();
    }
  }
  if (!kelbo::netns_testing::Available()) {
    std::fprintf(stderr, "connect-time needs root and network namespaces\n");
    return 1;
  }
  rig::EngineRig r;
  if (auto st = r.Build(); !st) {
    std::fprintf(stderr, "setting up: %s\n", st.error().message().c_str());
    return 1;
  }
  std::vector<Summary> done;
  if (udp) {
    Summary s;
    if (!Measure(r, "udp", n, verbose, s)) return 1;
    done.push_back(std::move(s));
  }
  if (tls) {
    // One node with its bridge, and UDP to it dropped: every connect knocks the UDP point in
    // vain (once remembered, only the first one) and then takes the bridge. A fresh engine
    // and state directory, so the UDP runs leave nothing behind.
    r.Disconnect("user");
    r.engine.reset();
    r.ResetStateDir();
    if (auto st = r.AddBridge(r.node_a); !st) {
      std::fprintf(stderr, "bridge: %s\n", st.error().message().c_str());
      return 1;
    }
    if (auto st = r.SetCatalog(2, {r.SpecOf(r.node_a, "de-1")}); !st) {
      std::fprintf(stderr, "catalog: %s\n", st.error().message().c_str());
      return 1;
    }
    auto drop = r.DropNodeUdp(r.node_a);
    if (!drop) {
      std::fprintf(stderr, "nft: %s\n", drop.error().message().c_str());
      return 1;
    }
    Summary s;
    if (!Measure(r, "tls", n, verbose, s)) return 1;
    done.push_back(std::move(s));
  }
  std::printf("\nrequest → \"connected\", milliseconds\n");
  for (const auto& s : done) Report(s);
  return 0;
}
