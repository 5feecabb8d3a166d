// The speed test's measurements against loopback stand-ins of the test file and the upload
// sink; the fake clock stands in for the seconds a real line would take.
#include "kelbo/data/network_tools/speed_test_service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/data/network_tools/tools_server.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using toolkit::testing::await;

// The steps between 20, 30 and 25 are 10 and 5, so jitter is 15 / 2 = 7.5. The lone sample covers
// the case with no step to average.
TEST(LatencyResultTest, MeanJitterAndLoss) {
  const LatencyResult r = LatencyResult::fromSamples({20, 30, 25}, 4, 1);
  EXPECT_DOUBLE_EQ(r.latency, 25);
  EXPECT_DOUBLE_EQ(r.jitter, 7.5);
  EXPECT_DOUBLE_EQ(r.packetLoss, 25);
  const LatencyResult one = LatencyResult::fromSamples({42}, 1, 0);
  EXPECT_DOUBLE_EQ(one.latency, 42);
  EXPECT_DOUBLE_EQ(one.jitter, 0);
  EXPECT_DOUBLE_EQ(one.packetLoss, 0);
}

// Each test gets its own loopback server, client and service. Why a transfer ended is not part of
// the result, so the tests read it from the log file.
class SpeedTestServiceTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    await(core::CrashLog::init());
  }
  void TearDown() override {
    // Work left on the loop has to finish before the base class takes its log directory setup
    // down.
    toolkit::drainLoop();
    LogDirFixture::TearDown();
  }

  bool logHas(const std::string& text) const {
    return read(logPath()).find(text) != std::string::npos;
  }

  // Runs the loop, moving the fake clock by `step` whenever the loop has nothing to do for a
  // few milliseconds of real time, until `f` completes.
  template <class T>
  void pump(toolkit::ScopedFakeClock& clock, const toolkit::Future<T>& f, toolkit::Duration step,
            int maxSteps = 200) {
    // With the default 200 steps a future that never completes costs about three seconds of real
    // time and then fails the assertion, rather than hanging the test.
    for (int i = 0; i < maxSteps && !f.isDone(); ++i) {
      // The sockets are real, so data on its way needs real time to arrive. Moving the clock
      // without this wait could turn it into a false timeout.
      toolkit::runLoopUntil([&] { return f.isDone(); }, 15ms);
      if (!f.isDone()) clock.advance(step);
    }
    ASSERT_TRUE(f.isDone());
  }

  // Serves `total` bytes of zeros in pieces, checking the range asked for.
  void serveFile(std::int64_t total, std::chrono::milliseconds gap = 0ms) {
    server.onFile([this, total, gap](const httplib::Request& req, httplib::Response& res) {
      lastRange = req.get_header_value("Range");
      res.status = 206;
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, total, gap](std::size_t offset, httplib::DataSink& sink) {
            // The check for closing lets the provider finish when the client has left early and
            // the server is shutting down.
            if (static_cast<std::int64_t>(offset) >= total || server.closing()) {
              sink.done();
              return true;
            }
            if (gap.count() > 0) std::this_thread::sleep_for(gap);
            // The last piece is cut to what remains: 200,000 bytes go out as three pieces of
            // 65,536 and one of 3,392.
            const std::size_t n =
                std::min<std::int64_t>(64 * 1024, total - static_cast<std::int64_t>(offset));
            const std::string piece(n, '\0');
            return sink.write(piece.data(), piece.size());
          });
    });
  }

  testing::ToolsServer server;
  std::shared_ptr<toolkit::HttpClient> http = [] {
    toolkit::BaseOptions o;
    o.connectTimeout = 15s;
    o.sendTimeout = 20s;
    o.receiveTimeout = 20s;
    return std::make_shared<toolkit::HttpClient>(o);
  }();
  // Members are initialised in the order declared, so `server` and `http` must stay above this
  // line, which uses both.
  SpeedTestService service{http, SpeedTestEndpoints::at(server.baseUrl())};
  toolkit::CancelToken token;
  std::string lastRange;
};

// Nine requests reach the server: the warm-up and eight probes. The third request is answered 503,
// so one probe in eight is lost, which is 12.5 percent.
TEST_F(SpeedTestServiceTest, LatencyCountsFailedProbesAsLoss) {
  std::atomic<int> seen{0};
  server.onFile([&](const httplib::Request& req, httplib::Response& res) {
    lastRange = req.get_header_value("Range");
    // The warm-up is the first request; the second probe fails.
    res.status = ++seen == 3 ? 503 : 206;
    res.set_content("x", "application/octet-stream");
  });
  const LatencyResult r = await(service.measureLatency(token));
  EXPECT_EQ(lastRange, "bytes=0-0");
  EXPECT_EQ(server.requests("/100MB.bin"), 1 + SpeedTestService::kProbeLimit);
  EXPECT_DOUBLE_EQ(r.packetLoss, 12.5);
  EXPECT_GE(r.latency, 0);
  EXPECT_TRUE(logHas("T4R-103: latency ")) << read(logPath());
  EXPECT_TRUE(logHas("% (8 probes, 1 failed, "));
}

// The failing warm-up is only logged and the eight probes still run; it is their failure that ends
// the step with the exception.
TEST_F(SpeedTestServiceTest, LatencyWithEveryProbeFailingFails) {
  server.onFile([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto f = service.measureLatency(token);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return f.isDone(); }, 10s));
  EXPECT_THROW(f.get(), LatencyProbesFailed);
  EXPECT_TRUE(logHas("T4R-103: latency warm-up failed (badResponse) — probing anyway"));
  EXPECT_TRUE(logHas("T4R-103: all 8 latency probes failed"));
}

TEST_F(SpeedTestServiceTest, LatencyBudgetStopsProbing) {
  // Has to be in place before the measurement starts, so that its stopwatches run on the fake time
  // from the beginning.
  toolkit::ScopedFakeClock clock;
  server.onFile([](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_content("x", "application/octet-stream");
  });
  auto f = service.measureLatency(token);
  // Every probe takes 1.5 s of the clock: four fit in the budget. The clock moves only once the
  // next probe has reached the server, however long a loaded machine takes to send it.
  for (int i = 0; i < 200 && !f.isDone(); ++i) {
    // Read before the loop runs, so that the wait below ends on a new request and not on one
    // already counted.
    const int before = server.requests("/100MB.bin");
    toolkit::runLoopUntil([&] { return f.isDone() || server.requests("/100MB.bin") > before; },
                          10s);
    // The first round stands for the warm-up, whose time lies outside the budget, so the clock
    // stays where it is.
    if (i > 0) clock.advance(1500ms);
  }
  ASSERT_TRUE(f.isDone());
  EXPECT_NO_THROW(f.get());
  // The text stops short of the number of probes, so the check does not depend on exactly how many
  // fitted.
  EXPECT_TRUE(logHas("T4R-103: latency budget spent after ")) << read(logPath());
}

TEST_F(SpeedTestServiceTest, DownloadStopsAtTheByteCeiling) {
  // Twice the ceiling is served whatever range was asked for, so only the client's own byte count
  // can end the transfer.
  serveFile(2 * SpeedTestService::kDownloadCeiling);
  int live = 0;
  const double mbps = await(service.measureDownload(token, [&](double) { ++live; }));
  EXPECT_EQ(lastRange, "bytes=0-41943039");
  EXPECT_GT(mbps, 0);
  EXPECT_TRUE(logHas("(byte ceiling reached)")) << read(logPath());
}

TEST_F(SpeedTestServiceTest, SlowDownloadStopsAtTheWindowWithLiveValues) {
  toolkit::ScopedFakeClock clock;
  // The file is 640 pieces at 2 ms each, at least 1.28 s of real time. The clock needs 24 steps of
  // 250 ms to pass the six-second window, about 0.36 s of waiting, so the window comes first.
  serveFile(SpeedTestService::kDownloadCeiling, 2ms);
  std::vector<double> live;
  auto f = service.measureDownload(token, [&](double v) { live.push_back(v); });
  pump(clock, f, 250ms);
  EXPECT_GT(f.get(), 0);
  EXPECT_TRUE(logHas("(sample window elapsed)")) << read(logPath());
  // Live values need more than 300 ms on the clock, so the earliest can come after the second
  // step.
  ASSERT_FALSE(live.empty());
  for (double v : live) EXPECT_GT(v, 0);
}

TEST_F(SpeedTestServiceTest, StalledDownloadStillReportsWhatItMoved) {
  toolkit::ScopedFakeClock clock;
  server.onFile([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](std::size_t offset, httplib::DataSink& sink) {
                                       // After three pieces of 1000 bytes the handler blocks with
                                       // the connection open, which the client sees as silence and
                                       // not as an end.
                                       if (offset >= 3000) {
                                         server.waitWhileHeld();
                                         return false;
                                       }
                                       return sink.write(std::string(1000, 'a').data(), 1000);
                                     });
  });
  // Set before the request, otherwise the handler could run straight past its wait and drop the
  // connection.
  server.hold();
  auto f = service.measureDownload(token, nullptr);
  // The three pieces arrive before the clock moves; then the body pauses.
  toolkit::runLoopUntil([] { return false; }, 300ms);
  // Five steps of one second bring the clock to the five-second receive timeout, hence the 5000 ms
  // in the log.
  pump(clock, f, 1s);
  // Lets the blocked handler go so that its thread can end before the server is torn down.
  server.release();
  EXPECT_NEAR(f.get(), SpeedTestService::rateMbps(3000, 5000), 0.01);
  EXPECT_TRUE(logHas("T4R-103: download 3000 bytes in 5000ms")) << read(logPath());
  EXPECT_TRUE(logHas("(stalled)"));
  EXPECT_TRUE(logHas("ms of transfer is a usable sample — reporting it"));
}

// The silence lasts five seconds, well over the usable minimum, but no byte was moved, so report()
// rethrows the stall as a TimeoutException.
TEST_F(SpeedTestServiceTest, DownloadWithoutAByteFailsAsATimeOut) {
  toolkit::ScopedFakeClock clock;
  server.onFile([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](std::size_t, httplib::DataSink&) {
                                       server.waitWhileHeld();
                                       return false;
                                     });
  });
  server.hold();
  auto f = service.measureDownload(token, nullptr);
  toolkit::runLoopUntil([] { return false; }, 200ms);
  pump(clock, f, 1s);
  server.release();
  EXPECT_THROW(f.get(), toolkit::TimeoutException);
  EXPECT_TRUE(logHas("T4R-103: download has nothing usable to report — surfacing "));
}

// Covers two ways to fail: a 404 throws from the request itself, before there is a body to
// measure, while the cut transfer reaches report() with 1000 bytes but too little time.
TEST_F(SpeedTestServiceTest, DownloadRefusedOrCutEarlyFailsWithTheRequestsError) {
  server.onFile([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  auto refused = service.measureDownload(token, nullptr);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return refused.isDone(); }, 5s));
  try {
    refused.get();
    ADD_FAILURE() << "no failure";
  } catch (const toolkit::HttpException& e) {
    EXPECT_EQ(e.kind(), toolkit::HttpErrorKind::badResponse);
  }

  server.onFile([](const httplib::Request&, httplib::Response& res) {
    // A million bytes announced, a thousand sent.
    res.set_content_provider(1'000'000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drops the connection
                               return sink.write(std::string(1000, 'a').data(), 1000);
                             });
  });
  auto cut = service.measureDownload(token, nullptr);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return cut.isDone(); }, 5s));
  // Only the type is checked, as the cut may show either as an error while reading or as a body
  // shorter than announced; both give an HttpException.
  EXPECT_THROW(cut.get(), toolkit::HttpException);
  EXPECT_TRUE(logHas("T4R-103: download has nothing usable to report — surfacing "))
      << read(logPath());
}

TEST_F(SpeedTestServiceTest, CancelledDownloadEndsAsCancelled) {
  // 640 pieces with 20 ms between them take over twelve seconds, so the cancel after 100 ms lands
  // in the middle of the body.
  serveFile(SpeedTestService::kDownloadCeiling, 20ms);
  auto f = service.measureDownload(token, nullptr);
  toolkit::runLoopUntil([] { return false; }, 100ms);
  token.cancel();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return f.isDone(); }, 5s));
  try {
    f.get();
    ADD_FAILURE() << "no failure";
  } catch (const toolkit::HttpException& e) {
    // The kind shows that the cancellation came through unchanged and was not turned into a rate
    // or another error.
    EXPECT_EQ(e.kind(), toolkit::HttpErrorKind::cancel);
  }
}

TEST_F(SpeedTestServiceTest, UploadStopsAtTheByteCeiling) {
  // Atomic because the handler adds to it on a server thread while the test reads it on its own.
  std::atomic<long long> received{0};
  std::string contentType;
  server.onUpload([&](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    contentType = req.get_header_value("Content-Type");
    reader([&](const char* data, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        // A byte other than zero stops the reading, which leaves the total short and fails the
        // count below.
        if (data[i] != 0) return false;
      }
      received += static_cast<long long>(n);
      return true;
    });
    res.set_content(R"({"ok":true})", "application/json");
  });
  const double mbps = await(service.measureUpload(token, nullptr));
  EXPECT_GT(mbps, 0);
  // All 320 chunks arrive, and the client's own count in the log has to agree with what the sink
  // received.
  EXPECT_EQ(received.load(), SpeedTestService::kUploadCeiling);
  EXPECT_EQ(contentType, "application/octet-stream");
  EXPECT_TRUE(logHas("T4R-103: upload 20971520 bytes in ")) << read(logPath());
  EXPECT_TRUE(logHas("(byte ceiling reached)"));
}

TEST_F(SpeedTestServiceTest, SinkFailingAfterSecondsOfBodyStillGivesARate) {
  toolkit::ScopedFakeClock clock;
  // Reads slowly, well past what the socket buffers hold, so that the client keeps pulling
  // body while the clock moves; then refuses.
  server.onUpload(
      [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
        std::size_t read = 0;
        reader([&](const char*, std::size_t n) {
          std::this_thread::sleep_for(1ms);
          read += n;
          // Returning false after 7 MiB (7,340,032 bytes) breaks off the reading while the client
          // still has body to send.
          return read < (7u << 20);
        });
        res.status = 500;
      });
  auto f = service.measureUpload(token, nullptr);
  // Ten steps of 100 ms make up the usable second and sixty the whole window. Small steps keep the
  // clock from leaping over the window between two pieces; the high limit leaves time for the slow
  // reader.
  pump(clock, f, 100ms, 2000);
  // Had the last piece been taken before one second on the clock, report() would have rethrown and
  // the future would hold an error.
  ASSERT_FALSE(f.hasError()) << read(logPath());
  EXPECT_GT(f.get(), 0);
  // The kind in the brackets is left open, since the client may notice the broken sending or the
  // 500 first.
  EXPECT_TRUE(logHas("(failed (")) << read(logPath());
  EXPECT_TRUE(logHas("ms of transfer is a usable sample — reporting it"));
}

}  // namespace
}  // namespace kelbo::app
