// Doubles the splash suites share: the update check and the update prompts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelbo/presentation/splash/startup_update_check.h"
#include "kelbo/presentation/update/update_prompts.h"

namespace kelbo::app::testing {

// required() passes on withdrawn directly, whether or not check() has run; check() only counts its
// calls and is done at once.
class FakeUpdateCheck : public StartupUpdateCheck {
 public:
  bool withdrawn = false;
  int checks = 0;
  toolkit::Future<void> check() override {
    ++checks;
    return toolkit::makeReadyFuture();
  }
  bool required() const override { return withdrawn; }
  std::string latestVersion() const override { return "9.9.9"; }
};

// Notes the trigger and refresh flag of each check() in call order. The prompt stays none whatever
// is asked, and prompts() carries only what a test puts into controller.
class RecordingPrompts : public UpdatePrompts {
 public:
  std::vector<std::pair<std::string, bool>> checks;
  toolkit::StreamController<Prompt> controller;
  Prompt prompt() const override { return Prompt::none; }
  toolkit::Stream<Prompt> prompts() const override { return controller.stream(); }
  void dismiss() override {}
  toolkit::Future<void> check(std::string trigger, bool refresh) override {
    checks.emplace_back(std::move(trigger), refresh);
    return toolkit::makeReadyFuture();
  }
};

}  // namespace kelbo::app::testing
