// Secure storage of small secrets in the desktop keyring, as the application sees it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kelbo-engine/base/error.h"
#include "ui_engine/app_entry.h"

namespace kelbo::plugins {

// Every operation answers once, on the main loop, through `done`. A failure carries a text that
// begins with "secure storage: "; with no keyring answering on the session bus it says so.
class SecureStorage : public ui_engine::Plugin {
 public:
  static constexpr const char* kName = "SecureStoragePlugin";

  template <class T>
  using Done = std::function<void(base::Result<T>)>;

  // Stores `value` under `key`, replacing an earlier value.
  virtual void Write(const std::string& key, const std::string& value, Done<void> done) = 0;
  // The value under `key`, or none.
  virtual void Read(const std::string& key, Done<std::optional<std::string>> done) = 0;
  // Removes the value under `key`; removing a missing key succeeds.
  virtual void Delete(const std::string& key, Done<void> done) = 0;
  virtual void ContainsKey(const std::string& key, Done<bool> done) = 0;
};

}  // namespace kelbo::plugins
