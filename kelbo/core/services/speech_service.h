// Voice input for the server list's search, over the platform's speech recogniser. This
// platform has none, so start() answers false and the caller shows its error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

// The platform's recogniser.
class SpeechRecognizer {
 public:
  struct ListenOptions {
    toolkit::Duration listenFor;
    toolkit::Duration pauseFor;
    bool confirmation = true;  // the recogniser's dictation-confirmation mode
  };

  virtual ~SpeechRecognizer() = default;
  // Answers whether recognition can be used; may fail. `onStatus` gets the recogniser's status
  // words ("listening", "notListening", "done"), `onError` its error texts.
  virtual toolkit::Future<bool> initialize(std::function<void(std::string)> onStatus,
                                           std::function<void(std::string)> onError) = 0;
  // Each result's recognised words go to `onResult`.
  virtual toolkit::Future<void> listen(std::function<void(std::string)> onResult,
                                       ListenOptions options) = 0;
  virtual toolkit::Future<void> stop() = 0;
};

// This platform's recogniser: there is no backend, so initialisation fails.
std::shared_ptr<SpeechRecognizer> platformSpeechRecognizer();

class SpeechService {
 public:
  static constexpr toolkit::Duration kListenFor = std::chrono::seconds(30);
  static constexpr toolkit::Duration kPauseFor = std::chrono::seconds(1);

  explicit SpeechService(std::shared_ptr<SpeechRecognizer> recognizer = platformSpeechRecognizer());

  // Keeps the callbacks, initialises the recogniser on first use (retried after a failure) and
  // starts listening. Answers whether it listens; never fails.
  toolkit::Future<bool> start(std::function<void(std::string)> onError,
                              std::function<void(bool)> onListening,
                              std::function<void(std::string)> onResult);
  toolkit::Future<void> stop();

  bool initialised() const { return initialised_; }

 private:
  toolkit::Future<bool> ensureInitialized();

  std::shared_ptr<SpeechRecognizer> recognizer_;
  bool initialised_ = false;
  std::function<void(std::string)> onError_;
  std::function<void(bool)> onListening_;
  std::function<void(std::string)> onResult_;
};

}  // namespace kelbo::app
