/*
 * Reports how a sign-in attempt ended. Both public methods run through report(), which asks the
 * auth service for an ID token first and then hands token, e-mail and outcome to the data source.
 */
#include "kelbo/data/auth/login_reminder_service.h"

#include <fmt/format.h>

#include <utility>

#include "kelbo/data/auth/auth_text.h"

namespace kelbo::app {

LoginReminderService::LoginReminderService(std::shared_ptr<LoginReminderDataSource> dataSource,
                                           std::shared_ptr<AuthService> auth)
    : dataSource_(std::move(dataSource)), auth_(std::move(auth)) {}

toolkit::Future<void> LoginReminderService::reportSuccess(std::string email) {
  return report(std::move(email), true);
}

toolkit::Future<void> LoginReminderService::reportFailure(std::string email) {
  return report(std::move(email), false);
}

toolkit::Future<void> LoginReminderService::report(std::string email, bool success) {
  // Both services are copied into the coroutine before it waits, so it can finish without this
  // object.
  auto auth = auth_;
  auto dataSource = dataSource_;
  std::optional<std::string> token;
  try {
    token = co_await auth->idToken();
  } catch (const std::exception& e) {
    auth_detail::log(fmt::format("LoginReminder: report failed (success={}): {}",
                                 success ? "true" : "false", auth_detail::safe(e.what())));
    co_return;
  }
  // Having no token is an ordinary case and ends without a log line, unlike a failure to fetch
  // one.
  if (!token) co_return;
  co_await dataSource->reportAttempt(*token, std::move(email), success);
}

}  // namespace kelbo::app
