// The speed test's measurements against the two public endpoints: latency (with jitter and
// packet loss) from tiny byte-range requests of the test file, download from a large range of
// it, upload as a streamed POST of zeros to the sink. It keeps no state between calls; every
// request carries the run's cancel token.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelbo/toolkit/cancel.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/http_client.h"

namespace kelbo::app {

struct LatencyResult {
  double latency = 0;     // mean of the samples, ms
  double jitter = 0;      // mean absolute difference of consecutive samples, ms
  double packetLoss = 0;  // percent of the probes started

  // From the samples in the order taken and the probe counts.
  static LatencyResult fromSamples(const std::vector<double>& samples, int started, int failed);
};

// Every latency probe of a step failed.
class LatencyProbesFailed : public std::runtime_error {
 public:
  LatencyProbesFailed() : std::runtime_error("all latency probes failed") {}
};

// Where the two endpoints are: full addresses of the test file and of the upload sink.
struct SpeedTestEndpoints {
  std::string testFileUrl;
  std::string uploadUrl;
  // "https://" and the built-in hosts, with the fixed paths.
  static SpeedTestEndpoints builtIn();
  // Both on one base address (scheme and host), for doubles.
  static SpeedTestEndpoints at(const std::string& baseUrl);
};

class SpeedTestService {
 public:
  using Progress = std::function<void(double mbps)>;

  static constexpr const char* kTestFilePath = "/100MB.bin";
  static constexpr const char* kUploadPath = "/__up";
  static constexpr int kProbeLimit = 8;
  static constexpr std::chrono::microseconds kStepWindow{6'000'000};
  static constexpr std::int64_t kDownloadCeiling = 41'943'040;
  static constexpr std::int64_t kUploadCeiling = 20'971'520;
  static constexpr std::size_t kUploadChunk = 65'536;
  // Live values start once a rate over this many milliseconds means something.
  static constexpr std::int64_t kLiveAfterMs = 300;
  // A failed transfer still counts when it moved at least a byte for this long.
  static constexpr std::int64_t kUsableMs = 1000;
  static constexpr std::chrono::seconds kProbeReceiveTimeout{2};
  static constexpr std::chrono::seconds kDownloadReceiveTimeout{5};
  static constexpr std::chrono::seconds kUploadReceiveTimeout{5};
  static constexpr std::chrono::seconds kUploadSendTimeout{11};

  explicit SpeedTestService(std::shared_ptr<toolkit::HttpClient> http,
                            SpeedTestEndpoints endpoints = SpeedTestEndpoints::builtIn());
  virtual ~SpeedTestService() = default;

  // Fails with LatencyProbesFailed when no probe succeeded; cancellation and errors that are no
  // HTTP failure pass through.
  virtual toolkit::Future<LatencyResult> measureLatency(toolkit::CancelToken token);
  // Megabits per second. A download that stalls or fails before it has a usable sample fails
  // with that error (a stall as toolkit::TimeoutException).
  virtual toolkit::Future<double> measureDownload(toolkit::CancelToken token, Progress onProgress);
  virtual toolkit::Future<double> measureUpload(toolkit::CancelToken token, Progress onProgress);

  // The common ending of download and upload: logs the transfer and answers its rate, or
  // rethrows `error` when the transfer is too short to be a sample.
  static double report(std::int64_t bytes, std::int64_t ms, std::exception_ptr error,
                       const std::string& kind, const std::string& reason);
  static double rateMbps(std::int64_t bytes, std::int64_t ms);

 private:
  toolkit::Future<void> probe(toolkit::CancelToken token);

  std::shared_ptr<toolkit::HttpClient> http_;
  SpeedTestEndpoints endpoints_;
};

}  // namespace kelbo::app
