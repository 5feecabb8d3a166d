/*
 * Measures a line's latency, download rate and upload rate over HTTP and turns the counts into
 * figures. Latency times one-byte range requests sent one after another; the two transfers count
 * bytes against a stopwatch until a byte ceiling, the step window, the end of the stream or an
 * error stops them. Both transfers then go through report(), which decides whether an error is
 * thrown or the bytes moved still make a sample. The three measurements do not depend on each
 * other and need no order. A cancelled run skips the result step and leaves as the client's own
 * exception.
 */
#include "kelbo/data/network_tools/speed_test_service.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/data/network_tools/network_tools_hosts.h"
#include "kelbo/toolkit/clock.h"

namespace kelbo::app {

namespace {

using toolkit::HttpErrorKind;
using toolkit::HttpException;

void log(const std::string& line) { core::CrashLog::write(line); }

bool isCancel(const HttpException& e) { return e.kind() == HttpErrorKind::cancel; }

// One latency request: the file's first byte, taken whole.
toolkit::Future<void> probeOnce(std::shared_ptr<toolkit::HttpClient> http, std::string url,
                                toolkit::CancelToken token) {
  // The parameters are taken by value because they have to live in the coroutine's frame across
  // the wait; a reference to a caller's temporary could dangle.
  toolkit::RequestOptions options;
  options.headers.set("Range", "bytes=0-0");
  options.responseType = toolkit::ResponseType::bytes;
  options.receiveTimeout = SpeedTestService::kProbeReceiveTimeout;
  options.cancelToken = std::move(token);
  co_await http->get(std::move(url), std::move(options));
}

// Both ends of an HTTP byte range are included, hence the minus one: a ceiling of 41,943,040 bytes
// asks for 0-41943039.
std::string downloadRange() {
  return fmt::format("bytes=0-{}", SpeedTestService::kDownloadCeiling - 1);
}

}  // namespace

// Samples 10, 14, 12 with four probes started and one failed give latency 36 / 3 = 12, jitter (4 +
// 2) / 2 = 3 and a loss of 25 percent. The order of the samples matters to jitter only.
LatencyResult LatencyResult::fromSamples(const std::vector<double>& samples, int started,
                                         int failed) {
  LatencyResult r;
  // Without samples everything stays 0, the loss included, whatever `failed` says. A caller has to
  // treat that case itself, as measureLatency does by throwing.
  if (samples.empty()) return r;
  double sum = 0;
  for (double s : samples) sum += s;
  r.latency = sum / static_cast<double>(samples.size());
  // A single sample has no neighbour to differ from; the guard also keeps the divisor below from
  // being 0.
  if (samples.size() > 1) {
    double moves = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
      moves += std::fabs(samples[i] - samples[i - 1]);
    r.jitter = moves / static_cast<double>(samples.size() - 1);
  }
  r.packetLoss = started > 0 ? static_cast<double>(failed) / started * 100.0 : 0;
  return r;
}

SpeedTestEndpoints SpeedTestEndpoints::builtIn() {
  return {std::string("https://") + build::kSpeedTestFileHost + SpeedTestService::kTestFilePath,
          std::string("https://") + build::kSpeedTestUploadHost + SpeedTestService::kUploadPath};
}

SpeedTestEndpoints SpeedTestEndpoints::at(const std::string& baseUrl) {
  return {baseUrl + SpeedTestService::kTestFilePath, baseUrl + SpeedTestService::kUploadPath};
}

SpeedTestService::SpeedTestService(std::shared_ptr<toolkit::HttpClient> http,
                                   SpeedTestEndpoints endpoints)
    : http_(std::move(http)), endpoints_(std::move(endpoints)) {}

toolkit::Future<void> SpeedTestService::probe(toolkit::CancelToken token) {
  return probeOnce(http_, endpoints_.testFileUrl, std::move(token));
}

// Decimal megabits: 3000 bytes in 5000 ms are 24,000 bits over 5 s, or 0.0048 Mbps. A time of zero
// or less gives 0 instead of a division by zero.
double SpeedTestService::rateMbps(std::int64_t bytes, std::int64_t ms) {
  if (ms <= 0) return 0;
  return static_cast<double>(bytes) * 8.0 / (static_cast<double>(ms) / 1000.0) / 1'000'000.0;
}

double SpeedTestService::report(std::int64_t bytes, std::int64_t ms, std::exception_ptr error,
                                const std::string& kind, const std::string& reason) {
  const double rate = rateMbps(bytes, ms);
  log(fmt::format("T4R-103: {} {} bytes in {}ms → {:.1f} Mbps ({})", kind, bytes, ms, rate,
                  reason));
  // A transfer without an error is never held to the minimum below, so a fast one that ends within
  // a second still gives its rate.
  if (!error) return rate;
  // Both conditions count: five seconds of silence without a byte is rethrown, and so are many
  // bytes cut off after 900 ms.
  if (bytes < 1 || ms < kUsableMs) {
    log(fmt::format("T4R-103: {} has nothing usable to report — surfacing {}", kind,
                    toolkit::describeError(error)));
    std::rethrow_exception(error);
  }
  log(fmt::format("T4R-103: {} ended on {}, but {}ms of transfer is a usable sample — reporting it",
                  kind, toolkit::describeError(error), ms));
  return rate;
}

toolkit::Future<LatencyResult> SpeedTestService::measureLatency(toolkit::CancelToken token) {
  // Once these two copies are made, nothing below reads a member, so the remaining probes do not
  // need the service to stay alive.
  const auto http = http_;
  const std::string url = endpoints_.testFileUrl;
  // The first request pays for the connection; it is never counted.
  try {
    co_await probeOnce(http, url, token);
  } catch (const HttpException& e) {
    if (isCancel(e)) throw;
    log(fmt::format("T4R-103: latency warm-up failed ({}) — probing anyway", e.kindName()));
  }

  // Started after the warm-up, so a slow connection does not eat into the time for probes.
  const toolkit::Stopwatch budget;
  std::vector<double> samples;
  int started = 0;
  int failed = 0;
  while (started < kProbeLimit) {
    // Checked only between probes, so one that has begun may run past the window. At 1.5 s each,
    // probes start at 0, 1.5, 3 and 4.5 s, and the check at 6 s stops the loop.
    if (budget.elapsed() >= kStepWindow) {
      log(fmt::format("T4R-103: latency budget spent after {} of {} probes — measuring on those",
                      started, kProbeLimit));
      break;
    }
    // Counted before the wait so that failed probes are part of the total the loss is taken from.
    ++started;
    const toolkit::Stopwatch timing;
    try {
      co_await probeOnce(http, url, token);
      samples.push_back(static_cast<double>(timing.elapsed().count()) / 1000.0);
    } catch (const HttpException& e) {
      if (isCancel(e)) throw;
      // The time of a failed probe is not sampled; it shows in the loss and leaves latency and
      // jitter alone.
      ++failed;
    }
  }
  const std::int64_t budgetMs = budget.elapsedMilliseconds();
  // Must come before fromSamples, whose zeros would otherwise pass for a perfect line.
  if (samples.empty()) {
    log(fmt::format("T4R-103: all {} latency probes failed", started));
    throw LatencyProbesFailed();
  }
  const LatencyResult r = LatencyResult::fromSamples(samples, started, failed);
  log(
      fmt::format("T4R-103: latency {:.0f}ms jitter {:.0f}ms loss {:.0f}% ({} probes, {} failed, "
                  "{}ms)",
                  r.latency, r.jitter, r.packetLoss, started, failed, budgetMs));
  co_return r;
}

toolkit::Future<double> SpeedTestService::measureDownload(toolkit::CancelToken token,
                                                          Progress onProgress) {
  const auto http = http_;
  toolkit::RequestOptions options;
  options.headers.set("Range", downloadRange());
  options.responseType = toolkit::ResponseType::stream;
  // Also the longest gap allowed between two pieces of the body.
  options.receiveTimeout = kDownloadReceiveTimeout;
  options.cancelToken = token;
  toolkit::Response answer = co_await http->get(endpoints_.testFileUrl, std::move(options));
  const std::shared_ptr<toolkit::ResponseStream> body = answer.stream;

  // Starts once the request has been answered, so connecting and waiting for the answer stay out
  // of the rate.
  const toolkit::Stopwatch watch;
  std::int64_t bytes = 0;
  std::string reason = "stream ended";
  std::exception_ptr error;
  for (;;) {
    std::optional<toolkit::Bytes> piece;
    bool stalled = false;
    try {
      piece = co_await body->next();
    } catch (const HttpException& e) {
      if (isCancel(e)) throw;
      if (e.kind() == HttpErrorKind::receiveTimeout) {
        stalled = true;
      } else {
        reason = fmt::format("failed ({})", e.kindName());
        error = std::current_exception();
      }
    }
    if (stalled) {
      reason = "stalled";
      error = std::make_exception_ptr(toolkit::TimeoutException(
          kDownloadReceiveTimeout,
          fmt::format("the download stalled: no data for {} s", kDownloadReceiveTimeout.count())));
      break;
    }
    // An empty piece is the body's normal end; after a failure the error is set and the loop ends
    // here too.
    if (error || !piece) break;
    bytes += static_cast<std::int64_t>(piece->size());
    const std::int64_t ms = watch.elapsedMilliseconds();
    if (ms > kLiveAfterMs && onProgress) onProgress(rateMbps(bytes, ms));
    // Looked at only when a piece has arrived. While the body is silent, the receive timeout ends
    // the wait instead.
    if (watch.elapsed() >= kStepWindow) {
      reason = "sample window elapsed";
      break;
    }
    if (bytes >= kDownloadCeiling) {
      reason = "byte ceiling reached";
      break;
    }
  }
  // At the ceiling or the window the server may still have data to send, so the rest of the body
  // is given up here.
  body->cancel();
  // The client reads a connection that closes mid-body as the body's end; an answer shorter
  // than it announced is a broken transfer, not a finished one.
  if (!error && reason == "stream ended" && body->contentLength() > 0 &&
      bytes < body->contentLength()) {
    error = std::make_exception_ptr(HttpException(
        HttpErrorKind::connectionError,
        fmt::format("the answer ended after {} of {} bytes", bytes, body->contentLength()),
        answer.request));
    reason = fmt::format("failed ({})", toolkit::httpErrorKindName(HttpErrorKind::connectionError));
  }
  // The time is read after the loop, so the silence of a stall is included and lowers the rate.
  co_return report(bytes, watch.elapsedMilliseconds(), error, "download", reason);
}

toolkit::Future<double> SpeedTestService::measureUpload(toolkit::CancelToken token,
                                                        Progress onProgress) {
  const auto http = http_;
  // What the body's source and this coroutine share; the source may be asked once more after
  // the request has ended.
  struct Upload {
    // Runs from the creation of this struct, before the request is made, so unlike in the download
    // the connection setup counts.
    toolkit::Stopwatch watch;
    const toolkit::Bytes buffer = toolkit::Bytes(kUploadChunk, '\0');
    std::int64_t bytes = 0;
    // Set together with `bytes` when a piece is known to be taken; reporting this time keeps the
    // wait for the sink's answer out of the rate.
    std::int64_t lastMs = 0;
    bool handed = false;
    // Reaching the ceiling sets no reason of its own, so this default has to name it.
    std::string reason = "byte ceiling reached";
    Progress onProgress;
  };
  auto upload = std::make_shared<Upload>();
  upload->onProgress = std::move(onProgress);

  toolkit::BodySource source = [upload]() -> toolkit::Future<std::optional<toolkit::Bytes>> {
    using Piece = std::optional<toolkit::Bytes>;
    // Asked again: the piece handed over last has been taken.
    if (upload->handed) {
      upload->handed = false;
      upload->bytes += static_cast<std::int64_t>(kUploadChunk);
      upload->lastMs = upload->watch.elapsedMilliseconds();
      if (upload->lastMs > kLiveAfterMs && upload->onProgress) {
        upload->onProgress(rateMbps(upload->bytes, upload->lastMs));
      }
    }
    // The ceiling is exactly 320 chunks of 65,536 bytes, so the body ends on it without a partial
    // piece. An empty optional ends the body.
    if (upload->bytes >= kUploadCeiling) return toolkit::Future<Piece>::fromValue(Piece());
    if (upload->watch.elapsed() >= kStepWindow) {
      upload->reason = "sample window elapsed";
      return toolkit::Future<Piece>::fromValue(Piece());
    }
    upload->handed = true;
    return toolkit::Future<Piece>::fromValue(Piece(upload->buffer));
  };

  toolkit::RequestOptions options;
  options.sendTimeout = kUploadSendTimeout;
  options.receiveTimeout = kUploadReceiveTimeout;
  // The sink's answer is not used; a stream is dropped unread rather than buffered.
  options.responseType = toolkit::ResponseType::stream;
  options.cancelToken = token;
  std::exception_ptr error;
  try {
    toolkit::Response answer = co_await http->post(
        endpoints_.uploadUrl, toolkit::RequestBody::fromStream(source, std::nullopt),
        std::move(options));
    if (answer.stream) answer.stream->cancel();
  } catch (const HttpException& e) {
    if (isCancel(e)) throw;
    upload->reason = fmt::format("failed ({})", e.kindName());
    error = std::current_exception();
  }
  co_return report(upload->bytes, upload->lastMs, error, "upload", upload->reason);
}

}  // namespace kelbo::app
