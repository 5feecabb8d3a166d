/*
 * Compares this build's number with the website's manifest and keeps the outcome as the current
 * status. An unreadable build number ends the check before any request; otherwise the fetch runs
 * under a time limit, and a failure of any kind clears the status so that the build is not
 * blocked. Each path writes a log line.
 */
#include "kelbo/core/update/update_service.h"

#include <exception>
#include <variant>

#include "kelbo-engine/base/text.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {
namespace {

using Fetched = std::variant<UpdateManifest, std::exception_ptr>;

// The fetch with its failure kept as a value: an answer that arrives after the cap is dropped
// without anyone being told, failure or not.
toolkit::Future<Fetched> fetchQuietly(std::shared_ptr<UpdateManifestDataSource> source) {
  // The source is held by value in the coroutine, so it outlives a caller that has stopped
  // waiting.
  try {
    co_return Fetched(co_await source->fetch());
  } catch (...) {
    co_return Fetched(std::current_exception());
  }
}

}  // namespace

UpdateService::UpdateService(std::shared_ptr<UpdateManifestDataSource> manifest,
                             std::shared_ptr<AppInfoService> appInfo)
    : manifest_(std::move(manifest)), appInfo_(std::move(appInfo)) {}

toolkit::Future<UpdateStatus> UpdateService::check() {
  // Keeps the service alive across the wait below; it must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  const std::string buildText = appInfo_ ? appInfo_->buildNumber() : std::string();
  const auto build = parseBuildInteger(buildText);
  if (!build) {
    core::CrashLog::write("update: skipped — build number unreadable (\"" + buildText +
                          "\"), not gating on it");
    status_ = UpdateStatus::allFalse();
    co_return status_;
  }
  try {
    Fetched fetched = co_await toolkit::withTimeout(fetchQuietly(manifest_), kManifestTimeout);
    // Rethrown so that fetch and decoding failures end in the same handler as a timeout.
    if (auto* error = std::get_if<std::exception_ptr>(&fetched)) std::rethrow_exception(*error);
    const auto& manifest = std::get<UpdateManifest>(fetched);
    UpdateStatus status;
    // Both comparisons are strict: with minimum 100 and latest 130, build 100 is not required to
    // update but has one available, and build 130 has neither.
    status.required = *build < manifest.minBuild;
    status.available = *build < manifest.latestBuild;
    status.latestBuild = manifest.latestBuild;
    status.latestVersion = manifest.latestVersion;
    status.downloadUrl = manifest.downloadUrl;
    // The version text comes from the network: it may not forge further log lines.
    core::CrashLog::write(base::StripControl("update: build=" + std::to_string(*build) + " vs " +
                                             manifest.toString() + " → " + status.toString()));
    self->status_ = std::move(status);
  } catch (...) {
    core::CrashLog::write("update: manifest check failed (" +
                          toolkit::describeError(std::current_exception()) +
                          ") — allowing this build to run");
    // A failed check also discards the result of an earlier successful one.
    self->status_ = UpdateStatus::allFalse();
  }
  co_return self->status_;
}

}  // namespace kelbo::app
