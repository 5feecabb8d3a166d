// Keeps the account session in the desktop keyring when an unlocked default collection
// answers, else in a masked file in the user's data directory. The keyring is only touched
// after a probe that cannot raise an unlock prompt: such a prompt would block the UI thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/domain/auth/session_store.h"
#include "plugins/secure_storage/secure_storage.h"

namespace kelbo::app {

class AuthSessionStore final : public SessionStore {
 public:
  static constexpr const char* kStorageKey = "auth_session";
  static constexpr std::chrono::milliseconds kProbeTimeout{2000};

  // `storage` may be null (no keyring plug-in): the file then keeps the session.
  // `machineIdPath` names the file whose content binds the masked file to this machine.
  explicit AuthSessionStore(std::shared_ptr<plugins::SecureStorage> storage,
                            std::filesystem::path machineIdPath = "/etc/machine-id");

  toolkit::Future<std::optional<StoredSession>> read() override;
  toolkit::Future<void> save(std::string refreshToken, std::string uid) override;
  toolkit::Future<void> clear() override;

  // XDG_DATA_HOME (when set and not empty) or HOME/.local/share, then "/kelbo/session".
  static std::filesystem::path sessionFilePath();
  // XORs `data` with the keystream of this machine; applying it twice gives `data` back.
  std::string mask(std::string_view data) const;

 private:
  toolkit::Future<bool> canUseSecretService();
  std::optional<std::string> readFile();
  toolkit::Future<void> writeFile(std::string text);
  void noteBackend(const std::string& name);

  std::shared_ptr<plugins::SecureStorage> storage_;
  std::filesystem::path machineIdPath_;
  std::optional<bool> probe_;
  std::optional<std::string> lastBackend_;
};

}  // namespace kelbo::app
