// The speed test screen's state holder: one measurement at a time (location, latency,
// download, upload), every step and every live value published as a new state. A run is its
// cancel token: the user's stop, the run's cap and closing the holder cancel it, and a
// cancelled run never reaches the state again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "kelbo/data/network_tools/geo_info.h"
#include "kelbo/data/network_tools/geo_ip_data_source.h"
#include "kelbo/data/network_tools/speed_test_service.h"
#include "kelbo/toolkit/cancel.h"
#include "kelbo/toolkit/cubit.h"

namespace kelbo::app {

// Declaration order matters to nobody but the log; a run goes preparing, latency, download,
// upload.
enum class SpeedTestPhase { idle, preparing, download, upload, latency, complete, error };
std::string_view name(SpeedTestPhase phase);
bool isRunning(SpeedTestPhase phase);

// Never compared: every state reaches the listeners.
struct SpeedTestState {
  SpeedTestPhase phase = SpeedTestPhase::idle;
  std::optional<GeoInfo> geo = std::nullopt;
  std::optional<double> download = std::nullopt;    // Mbps
  std::optional<double> upload = std::nullopt;      // Mbps
  std::optional<double> latency = std::nullopt;     // ms
  std::optional<double> jitter = std::nullopt;      // ms
  std::optional<double> packetLoss = std::nullopt;  // percent

  // What copyWith changes; an absent field keeps the old value, so nothing is ever cleared.
  struct Changes {
    std::optional<SpeedTestPhase> phase = std::nullopt;
    std::optional<GeoInfo> geo = std::nullopt;
    std::optional<double> download = std::nullopt;
    std::optional<double> upload = std::nullopt;
    std::optional<double> latency = std::nullopt;
    std::optional<double> jitter = std::nullopt;
    std::optional<double> packetLoss = std::nullopt;
  };
  SpeedTestState copyWith(Changes changes) const;
  // A state with nothing measured.
  static SpeedTestState cleared(SpeedTestPhase phase, std::optional<GeoInfo> geo) {
    SpeedTestState s;
    s.phase = phase;
    s.geo = std::move(geo);
    return s;
  }
};

class SpeedTestCubit : public toolkit::Cubit<SpeedTestState> {
 public:
  static constexpr std::chrono::seconds kRunCap{45};
  static constexpr std::chrono::seconds kGeoCap{5};

  SpeedTestCubit(std::shared_ptr<GeoIpDataSource> geo, std::shared_ptr<SpeedTestService> service);

  // Looks up the location once, unless it is known already. Never fails.
  toolkit::Future<void> onInit();
  // The start/stop button.
  void toggle();
  // Starts a run unless one is running; completes when the run has ended. Never fails.
  toolkit::Future<void> start();
  // Stops a running run and goes back to idle with every value cleared.
  void cancel();
  // Cancels the latest run, then closes.
  toolkit::Future<void> close() override;

 private:
  toolkit::Future<void> measure(toolkit::CancelToken token);
  toolkit::Future<void> resolveGeo(toolkit::CancelToken token);
  // Whether a step of the run of `token` may still publish.
  bool live(const toolkit::CancelToken& token) const { return !token.isCancelled() && !isClosed(); }
  SpeedTestService::Progress progressInto(toolkit::CancelToken token, bool download);

  std::shared_ptr<GeoIpDataSource> geo_;
  std::shared_ptr<SpeedTestService> service_;
  std::optional<toolkit::CancelToken> token_;
};

}  // namespace kelbo::app
