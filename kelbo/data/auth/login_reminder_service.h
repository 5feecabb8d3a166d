// Reports each sign-in attempt, with its e-mail and outcome, to the service, under the ID
// token of the session current at the time.
#pragma once

#include <memory>
#include <string>

#include "kelbo/data/auth/cloud_functions.h"
#include "kelbo/domain/auth/auth_service.h"

namespace kelbo::app {

class LoginReminderService {
 public:
  LoginReminderService(std::shared_ptr<LoginReminderDataSource> dataSource,
                       std::shared_ptr<AuthService> auth);
  virtual ~LoginReminderService() = default;
  // Never fail; without an ID token nothing is sent.
  virtual toolkit::Future<void> reportSuccess(std::string email);
  virtual toolkit::Future<void> reportFailure(std::string email);

 private:
  toolkit::Future<void> report(std::string email, bool success);

  std::shared_ptr<LoginReminderDataSource> dataSource_;
  std::shared_ptr<AuthService> auth_;
};

}  // namespace kelbo::app
