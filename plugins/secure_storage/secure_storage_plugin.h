// The secure-storage plug-in over the Secret Service (libsecret).
#pragma once

#include <memory>

#include "plugins/secure_storage/secure_storage.h"
#include "ui_engine/plugin_registrar.h"

namespace kelbo::plugins {

// Secrets in the default collection of the session's Secret Service, one item per key.
std::shared_ptr<SecureStorage> MakeSecretServiceStorage();

void RegisterSecureStoragePlugin(ui_engine::PluginRegistrar& registrar);

}  // namespace kelbo::plugins
