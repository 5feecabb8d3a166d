// The link services' tests: the diagnostic log in a private directory and a recording double
// in place of the desktop's URL opener.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelbo/core/links/url_opener.h"
#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app::testing {

// Answers every launch as told and remembers what it was asked.
class RecordingOpener : public UrlOpener {
 public:
  enum class Answer { accept, decline, fail };
  struct Call {
    std::string url;
    UrlLaunchMode mode;
  };

  toolkit::Future<bool> launch(std::string url, UrlLaunchMode mode) override {
    calls.push_back({url, mode});
    if (answer == Answer::fail) {
      return toolkit::Future<bool>::fromError(
          std::make_exception_ptr(UrlOpenerError("url_launcher: no handler for the address")));
    }
    return toolkit::Future<bool>::fromValue(answer == Answer::accept);
  }

  Answer answer = Answer::accept;
  std::vector<Call> calls;
};

class LinksFixture : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    toolkit::testing::await(core::CrashLog::init());
    uncaught = std::make_unique<toolkit::testing::UncaughtCollector>();
    opener = std::make_shared<RecordingOpener>();
    previous = UrlOpener::setInstance(opener);
  }
  void TearDown() override {
    toolkit::drainLoop();
    UrlOpener::setInstance(previous);
    EXPECT_EQ(uncaught->errors, std::vector<std::string>{});
    uncaught.reset();
    LogDirFixture::TearDown();
  }

  // The log's lines without their time stamps (the start banner has none and is left out).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = read(logPath());
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      const auto cut = line.find("  ");
      if (cut != std::string::npos) out.push_back(line.substr(cut + 2));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::shared_ptr<RecordingOpener> opener;
  std::shared_ptr<UrlOpener> previous;
  std::unique_ptr<toolkit::testing::UncaughtCollector> uncaught;
};

}  // namespace kelbo::app::testing
