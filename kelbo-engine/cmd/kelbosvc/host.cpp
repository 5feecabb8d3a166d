/*
 * Builds the service out of its log, network layer, engine and IPC server, and runs it as a
 * daemon. New creates the parts, Start sets them going and Stop shuts them down, while RunMain
 * drives all three and waits for a signal in between. Connect and Disconnect may overlap, so the
 * kill-switch wish, the stopping flag and the cancel handle of the running connect are shared
 * under mu_. Calls into the engine and the network are made with that lock released.
 */
#include "kelbo-engine/cmd/kelbosvc/host.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/cmd/kelbosvc/platform_linux.h"

namespace kelbo::svc {

namespace {
constexpr auto kClockTick = std::chrono::seconds(5);
constexpr auto kStartupFlush = std::chrono::seconds(30);
constexpr auto kStopFlush = std::chrono::seconds(8);
constexpr const char* kStopping = "the service is stopping";

using base::Bool;
}  // namespace

// Builds the parts in the order they need each other; on an error the half-built host is dropped
// and the error returned. A null clock means the system clock, and a given one is only pointed to,
// so it must outlive the host.
base::Result<std::unique_ptr<Host>> Host::New(HostPaths paths, BuildInfo build,
                                              const EngineFactory& engine, TunFactory tun,
                                              CommandRunner run, base::Clock* clock) {
  std::unique_ptr<Host> h(new Host());
  h->paths_ = std::move(paths);
  h->build_ = std::move(build);
  h->clock_ = clock ? clock : &base::SystemClock();
  // With an error code the directory calls report a failure here instead of throwing, so it can go
  // back as a Result.
  std::error_code ec;
  std::filesystem::create_directories(h->paths_.log_dir, ec);
  if (ec) return base::Fail("mkdir " + h->paths_.log_dir.string() + ": " + ec.message());
  ::chmod(h->paths_.log_dir.c_str(), 0755);
  std::filesystem::create_directories(h->paths_.state_dir, ec);
  if (ec) return base::Fail("mkdir " + h->paths_.state_dir.string() + ": " + ec.message());
  // An older directory with wider rights is narrowed; a failure here is not fatal.
  ::chmod(h->paths_.state_dir.c_str(), 0700);

  h->log_ = std::make_unique<FileLog>(h->paths_.log_dir / "vpn2.log");
  if (auto st = h->log_->Open(); !st) return std::unexpected(st.error());
  h->logger_ = h->log_->AsLogger();
  h->logger_.Infof("T4R-188: service starting — {} version={} build={} kit={} dir={}", "linux",
                   h->build_.app_version, h->build_.build, Bool(h->build_.kit_complete),
                   h->paths_.log_dir.string());
  if (!h->build_.kit_complete) {
    h->logger_.Errorf("T4R-188: this build carries no connection kit — every call will fail");
  }

  h->paths_.net.state_dir = h->paths_.state_dir;
  h->net_ =
      std::make_shared<Network>(*h, h->logger_, std::move(tun), h->paths_.net, std::move(run));
  EngineDeps deps;
  deps.state_dir = h->paths_.state_dir;
  deps.log = h->logger_;
  // The callback holds its own share of the network, so the network lives as long as the engine
  // may still open a tunnel through it.
  deps.open_tun = [net = h->net_](const core::TunSettings& s) { return net->OpenTUN(s); };
  deps.control = &Network::Control;
  deps.fwmark = kTunnelMark;
  deps.memory = [] { return Memory(); };
  deps.os_version = OSVersion();
  auto made = engine(deps);
  if (!made) {
    h->logger_.Errorf("T4R-188: the engine did not start: {}", made.error().message());
    return std::unexpected(made.error());
  }
  h->engine_ = std::move(*made);
  h->ipc_ = std::make_shared<IpcServer>(*h, h->paths_.ipc);
  // A weak pointer keeps the engine's callback from holding the IPC server alive; a state change
  // after the server is gone is simply not sent.
  h->engine_->OnState([weak = std::weak_ptr<IpcServer>(h->ipc_)](const core::Vpn2State& s) {
    if (auto ipc = weak.lock()) ipc->Broadcast("state", s.ToJson());
  });
  return h;
}

// Destroying a thread that is still joinable ends the process, so this covers a host that was
// started but never stopped.
Host::~Host() {
  if (startup_flush_.joinable()) startup_flush_.join();
}

// A failed Listen is logged and not returned: the service goes on running without its socket.
void Host::Start() {
  net_->Watch();
  if (auto st = ipc_->Listen(); !st) {
    logger_.Errorf("T4R-188: the door did not open: {} — the app cannot reach the service",
                   st.error().message());
  }
  // Sending may take up to 30 seconds, so it runs beside the start. The thread uses this, which is
  // why Stop and the destructor join it.
  startup_flush_ = std::thread([this] {
    auto sent = engine_->FlushTelemetry(base::Context::Background().WithTimeout(kStartupFlush));
    if (sent && *sent > 0) logger_.Infof("T4R-188: telemetry of the previous run sent={}", *sent);
  });
}

// The order matters. The flag comes first so that no new connect starts, then Disconnect ends a
// running one. The log closes last because the steps before it and the startup flush thread still
// write to it.
void Host::Stop(const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  logger_.Infof("T4R-188: service stopping ({})", base::StripControl(reason));
  Disconnect(reason);
  // The result is dropped on purpose: a failed or timed-out flush must not keep the service from
  // stopping.
  engine_->FlushTelemetry(base::Context::Background().WithTimeout(kStopFlush));
  ipc_->Close();
  net_->Close();
  if (startup_flush_.joinable()) startup_flush_.join();
  log_->Close();
}

void Host::WatchClock(const base::Context& ctx) {
  auto prev = clock_->Now();
  while (clock_->Sleep(ctx, kClockTick)) {
    auto now = clock_->Now();
    auto step = now - prev;
    // Moved on before the check, so one jump is reported once. A usual round measures about 5
    // seconds, while a clock set forward by ten minutes shows up as a step of about 605.
    prev = now;
    if (!IsClockJump(step)) continue;
    logger_.Infof("T4R-188: the clock jumped by {} → treated as a wake",
                  base::FormatDuration(std::chrono::round<std::chrono::seconds>(step)));
    Wake();
  }
}

void Host::Wake() {
  logger_.Infof("T4R-188: the machine woke up");
  net_->Refresh("wake");
  engine_->Wake();
}

// Blocks until the engine has answered. The kill-switch wish is set before the engine is called,
// so KillSwitchOn already gives the new value while the connect runs.
base::Status Host::Connect(const core::Request& req) {
  base::Context ctx = base::Context::Background().WithCancel();
  bool mine = false;
  bool old_wish, old_by_person;
  {
    std::lock_guard lk(mu_);
    // Stop has already disconnected: a tunnel brought up now would outlive the shutdown's
    // teardown of the firewall table and the policy rules.
    if (stopping_) return base::Fail(kStopping);
    old_wish = kill_switch_;
    old_by_person = by_person_;
    // A connect that arrives while another runs must not take away the first one's cancel:
    // a disconnect has to reach the connect that is really running.
    if (!cancel_connect_) {
      cancel_connect_ = ctx;
      mine = true;
    }
    kill_switch_ = req.kill_switch;
    by_person_ = false;
  }
  net_->Refresh("connect");
  auto st = engine_->Connect(ctx, req);
  {
    std::lock_guard lk(mu_);
    // Only the call that stored its context clears it; an overlapping second connect leaves the
    // first one's in place.
    if (mine) cancel_connect_.reset();
    // A refused connect leaves the running session's wish as it was.
    if (!st && core::IsSessionRunning(st.error())) {
      // After any other error the wish of this request stays in force.
      kill_switch_ = old_wish;
      by_person_ = old_by_person;
    }
  }
  ctx.Cancel();
  return st;
}

// The context is copied under the lock and cancelled outside it, since the connect being cancelled
// needs mu_ to finish. Stop comes through here too, so by_person_ is also set on a shutdown.
void Host::Disconnect(const std::string& reason) {
  std::optional<base::Context> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_connect_;
    by_person_ = true;
  }
  if (cancel) cancel->Cancel();
  engine_->Disconnect(reason);
  // The user asked for the network back: lift a block that holds after a lost tunnel. A block
  // that a failed connect left stays until the next opening or the daemon's stop.
  base::Json ks = net_->KillSwitchStatus();
  // The status is read after the engine has disconnected, so it shows what is left then.
  if (ks["holding"] == true) {
    net_->Unblock("disconnect: " + base::StripControl(reason));
  }
}

base::Json Host::KillSwitchStatus() { return net_->KillSwitchStatus(); }

// The lock is released before the network is called, so that KillSwitchOn, which takes it too, can
// be answered during the call.
base::Status Host::SetKillSwitch(bool on) {
  {
    std::lock_guard lk(mu_);
    kill_switch_ = on;
  }
  return net_->SetKillSwitch(on);
}

std::string Host::LogTail(int64_t max) { return log_->Tail(max); }

base::Json Host::Version() {
  return {{"engine", "1"},
          {"app_version", build_.app_version},
          {"build", build_.build},
          {"wireguard", build_.wireguard_version},
          {"kit", build_.kit_complete},
          {"network", build_.network_id}};
}

// The line is passed as an argument and not as the format, so braces in it are printed as they
// are.
void Host::Warn(const std::string& line) { logger_.Warnf("{}", line); }
void Host::Info(const std::string& line) { logger_.Infof("{}", line); }

bool Host::KillSwitchOn() {
  std::lock_guard lk(mu_);
  return kill_switch_;
}
bool Host::StoppedByPerson() {
  std::lock_guard lk(mu_);
  return by_person_;
}
void Host::NetworkChanged(const std::string& key, const std::string& type, bool online) {
  engine_->NetworkChanged(key, type, online);
}
void Host::TunnelLost(const std::string& why) { engine_->TunnelLost(why); }

// Returns 0 after a normal stop or the version command, 1 when the host cannot be built, and 2 for
// wrong arguments or a missing root right. The version command is handled before the root check,
// so any user can run it.
int RunMain(int argc, char** argv, const BuildInfo& build, const EngineFactory& engine,
            const TunFactory& tun) {
  if (argc > 1) {
    if (std::string(argv[1]) == "version") {
      std::printf("kelbosvc %s (%s)\n", build.app_version.c_str(), build.build.c_str());
      return 0;
    }
    std::fprintf(stderr,
                 "usage: kelbosvc [version] — without arguments it runs as the tunnel daemon "
                 "(root)\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "kelbosvc must run as root: it creates the tunnel interface, routes and the "
                 "kill-switch table\n");
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Threads created later inherit this mask, including those that the host starts.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto host = Host::New(HostPaths{}, build, engine, tun);
  if (!host) {
    std::fprintf(stderr, "kelbosvc: %s\n", host.error().message().c_str());
    return 1;
  }
  (*host)->Start();
  base::Context clock_ctx = base::Context::Background().WithCancel();
  // The lambda refers to the local host and clock_ctx, so the thread has to be joined before this
  // function returns.
  std::thread clock([&] { (*host)->WatchClock(clock_ctx); });
  int sig = 0;
  // A nonzero result means that no signal was taken, so the wait is repeated.
  while (sigwait(&sigs, &sig) != 0) {
  }
  (*host)->Stop(sig == SIGINT ? "signal-interrupt" : "signal-terminated");
  clock_ctx.Cancel();
  clock.join();
  return 0;
}

}  // namespace kelbo::svc
