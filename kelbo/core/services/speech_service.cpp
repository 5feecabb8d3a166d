/*
 * Turns a recogniser's status words, errors and results into the callbacks given to start(), and
 * its exceptions into log lines. start() stores the callbacks, initialises the recogniser unless
 * that has already succeeded, then listens; the handlers look up the stored callbacks each time
 * they fire.
 */
#include "kelbo/core/services/speech_service.h"

#include <stdexcept>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

using toolkit::Future;

namespace {

constexpr const char* kListeningStatus = "listening";

class NoSpeechRecognizer : public SpeechRecognizer {
 public:
  Future<bool> initialize(std::function<void(std::string)>,
                          std::function<void(std::string)>) override {
    // The co_return below is never reached but makes this a coroutine; without it the exception
    // would leave the call directly instead of going through the future.
    throw std::runtime_error("no speech recognition backend on linux");
    co_return false;
  }
  Future<void> listen(std::function<void(std::string)>, ListenOptions) override {
    throw std::runtime_error("no speech recognition backend on linux");
    co_return;
  }
  Future<void> stop() override { co_return; }
};

}  // namespace

std::shared_ptr<SpeechRecognizer> platformSpeechRecognizer() {
  return std::make_shared<NoSpeechRecognizer>();
}

SpeechService::SpeechService(std::shared_ptr<SpeechRecognizer> recognizer)
    : recognizer_(std::move(recognizer)) {}

Future<bool> SpeechService::ensureInitialized() {
  if (initialised_) co_return true;
  // The recogniser's reports reach whoever called start() last.
  const bool ok = co_await recognizer_->initialize(
      [this](const std::string& status) {
        // Any status other than "listening" counts as not listening, so "notListening" and "done"
        // both give false.
        if (onListening_) onListening_(status == kListeningStatus);
      },
      [this](const std::string& error) {
        core::CrashLog::write("speech error: " + error);
        if (onError_) onError_(error);
      });
  // A false answer, or an exception that skips this line, leaves the flag unset, so the next
  // start() tries again.
  initialised_ = ok;
  co_return ok;
}

Future<bool> SpeechService::start(std::function<void(std::string)> onError,
                                  std::function<void(bool)> onListening,
                                  std::function<void(std::string)> onResult) {
  onError_ = std::move(onError);
  onListening_ = std::move(onListening);
  onResult_ = std::move(onResult);
  try {
    // A plain false is neither logged nor passed to onError; only exceptions reach the log below.
    if (!co_await ensureInitialized()) co_return false;
    co_await recognizer_->listen(
        [this](const std::string& words) {
          if (onResult_) onResult_(words);
        },
        SpeechRecognizer::ListenOptions{kListenFor, kPauseFor, true});
    co_return true;
  } catch (...) {
    core::CrashLog::write("speech start failed: " +
                          toolkit::describeError(std::current_exception()));
  }
  co_return false;
}

Future<void> SpeechService::stop() {
  try {
    co_await recognizer_->stop();
  } catch (...) {
    core::CrashLog::write("speech stop failed: " +
                          toolkit::describeError(std::current_exception()));
  }
}

}  // namespace kelbo::app
