/*
 * Saves, reads and clears one session as JSON text, trying the keyring first and falling back to a
 * masked file. Each operation first asks for the cached probe result, and the keyring is called
 * only when that is true. A keyring that fails or holds nothing does not end a read or a save; the
 * same text is then looked up in or written to the file. Reading and writing problems are logged
 * and show up as "no session" or as a session that is not kept, so callers need no error handling
 * for them.
 */
#include "kelbo/data/auth/auth_session_store.h"

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "kelbo-engine/base/files.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/data/auth/auth_text.h"
#include "kelbo/data/auth/secret_service_probe.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::app {

namespace {

using auth_detail::log;
using auth_detail::safe;
using plugins::SecureStorage;

// Fixed for every build: a file masked under another label does not decode.
constexpr std::string_view kMaskLabel = "kelbo-session-v1";
static_assert(kMaskLabel.size() == 16);

// Turns a callback operation into a future that can be awaited. The callback holds its own copy of
// the completer, so it can still complete the future after this function has returned. Failures
// arrive as a Result value, not as an exception.
template <class T>
toolkit::Future<base::Result<T>> ask(const std::function<void(SecureStorage::Done<T>)>& operation) {
  toolkit::Completer<base::Result<T>> done;
  operation([done](base::Result<T> result) { done.complete(std::move(result)); });
  return done.future();
}

// Surrounding white space is cut because the id goes into the mask's hash: a trailing newline
// would otherwise change every byte of the keystream. A missing or blank file gives "", which mask
// still accepts.
std::string readMachineId(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string id = ss.str();
  const auto first = id.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = id.find_last_not_of(" \t\r\n\f\v");
  return id.substr(first, last - first + 1);
}

std::string sha256(std::string_view text) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  std::string digest(32, '\0');
  gsize length = digest.size();
  g_checksum_get_digest(checksum, reinterpret_cast<guint8*>(digest.data()), &length);
  g_checksum_free(checksum);
  digest.resize(length);
  return digest;
}

}  // namespace

AuthSessionStore::AuthSessionStore(std::shared_ptr<SecureStorage> storage,
                                   std::filesystem::path machineIdPath)
    : storage_(std::move(storage)), machineIdPath_(std::move(machineIdPath)) {}

// The environment is read on each call, so save, read and clear meet the same file only while
// these variables stay the same. With neither variable set the path is
// ./.local/share/kelbo/session.
std::filesystem::path AuthSessionStore::sessionFilePath() {
  std::filesystem::path dataHome;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    dataHome = xdg;
  } else {
    const char* home = std::getenv("HOME");
    dataHome = std::filesystem::path(home ? home : ".") / ".local/share";
  }
  return dataHome / "kelbo/session";
}

// The keystream is a row of 32-byte SHA-256 digests, each made from the label, the machine id and
// the block number. Byte 40, for example, uses block 40 / 32 = 1 at offset 40 % 32 = 8. The output
// is as long as the input, and a changed label, id or block size makes existing files unreadable.
std::string AuthSessionStore::mask(std::string_view data) const {
  const std::string machineId = readMachineId(machineIdPath_);
  std::string out(data);
  std::string block;
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (j % 32 == 0) {
      block = sha256(fmt::format("{}:{}:{}", kMaskLabel, machineId, j / 32));
    }
    out[j] = static_cast<char>(static_cast<unsigned char>(out[j]) ^
                               static_cast<unsigned char>(block[j % 32]));
  }
  return out;
}

// The first answer is kept for the life of this object, so a keyring that is unlocked later is not
// noticed until a new store is made. Without a plug-in the answer is false and no probe runs.
toolkit::Future<bool> AuthSessionStore::canUseSecretService() {
  if (probe_) co_return *probe_;
  if (!storage_) {
    probe_ = false;
    co_return false;
  }
  // Overlapping first calls may each probe; the last one to end sets the result.
  const bool usable = co_await probeSecretService(kProbeTimeout);
  probe_ = usable;
  co_return usable;
}

// Logs only when the backend differs from the last one noted, so repeated saves to the same place
// leave one line.
void AuthSessionStore::noteBackend(const std::string& name) {
  if (lastBackend_ == name) return;
  lastBackend_ = name;
  log("T4R-114 session: storage backend = " + name);
}

std::optional<std::string> AuthSessionStore::readFile() {
  const auto path = sessionFilePath();
  try {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      // exists gives false both for a missing file and for a failed look-up; the error code
      // separates them, so only the second is logged.
      if (ec) throw std::filesystem::filesystem_error("cannot look at the file", path, ec);
      return std::nullopt;
    }
    auto bytes = base::ReadFile(path);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    std::string text = mask(*bytes);
    // A different machine id gives other bytes, which often are not valid UTF-8; this stops them
    // before the JSON parser sees them.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      throw std::runtime_error("the unmasked content is not UTF-8");
    }
    return text;
  } catch (const std::exception& e) {
    log(fmt::format("T4R-114 session: fallback session unreadable ({})", safe(e.what())));
    return std::nullopt;
  }
}

toolkit::Future<void> AuthSessionStore::writeFile(std::string text) {
  const auto path = sessionFilePath();
  // Collects the reason for the single log line at the end; a session that could not be written
  // does not make the save fail.
  std::string failure;
  try {
    if (!toolkit::ensurePrivateDir(path.parent_path())) {
      throw std::runtime_error("cannot create " + path.parent_path().string());
    }
    // Created private from the start rather than narrowed afterwards.
    auto written = base::WriteFileAtomic(path, mask(text), 0600);
    if (!written) throw std::runtime_error(written.error().message());
    std::vector<std::string> chmod;
    chmod.push_back("chmod");
    chmod.push_back("600");
    chmod.push_back(path.string());
    co_await toolkit::runProcess(std::move(chmod));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log(fmt::format(
        "T4R-114 session: could not persist the session ({}) — this launch will sign in "
        "anonymously again and get a NEW uid",
        safe(failure)));
  }
}

toolkit::Future<std::optional<StoredSession>> AuthSessionStore::read() {
  // Holds a strong reference in the coroutine frame, so the store outlives its suspensions even if
  // the owner lets go. It is null when no shared_ptr owns the object, and the caller must then
  // keep it alive.
  auto self = weak_from_this().lock();
  std::optional<std::string> text;
  if (co_await canUseSecretService()) {
    // Named, not a temporary of the co_await expression: GCC 12 destroys such closures twice.
    const std::function<void(SecureStorage::Done<std::optional<std::string>>)> lookUp =
        [storage = storage_](auto done) { storage->Read(kStorageKey, std::move(done)); };
    auto found = co_await ask<std::optional<std::string>>(lookUp);
    if (!found) {
      log(fmt::format("T4R-114 session: secret service read failed ({})",
                      safe(found.error().message())));
    } else if (*found) {
      text = std::move(**found);
      noteBackend("secret-service");
    }
  }
  // Reached after a failed keyring read as well as an empty one, so a session that an earlier save
  // put in the file is still found.
  if (!text) {
    text = readFile();
    if (text) noteBackend("file");
  }
  if (!text) co_return std::nullopt;
  // The parser's own messages quote the text, which holds the refresh token: say only what
  // was wrong.
  const auto session = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!session.is_object()) {
    log(fmt::format("T4R-114 session: stored session unreadable ({}) — starting fresh",
                    session.is_discarded() ? "not JSON" : "not a JSON object"));
    co_return std::nullopt;
  }
  // Both values are needed. A missing one, or one that is not a string such as "uid":7, counts as
  // no session and is not logged.
  auto refreshToken = auth_detail::textAt(session, "refreshToken");
  auto uid = auth_detail::textAt(session, "uid");
  if (!refreshToken || !uid) co_return std::nullopt;
  co_return StoredSession{std::move(*refreshToken), std::move(*uid)};
}

toolkit::Future<void> AuthSessionStore::save(std::string refreshToken, std::string uid) {
  auto self = weak_from_this().lock();
  nlohmann::json session = nlohmann::json::object();
  session["refreshToken"] = refreshToken;
  session["uid"] = uid;
  const std::string text = session.dump();
  if (co_await canUseSecretService()) {
    // The callable owns copies of the storage pointer and the text, so it does not depend on this
    // object; the same text stays available for the file if the write fails.
    const std::function<void(SecureStorage::Done<void>)> store = [storage = storage_,
                                                                  text](auto done) {
      storage->Write(kStorageKey, text, std::move(done));
    };
    auto written = co_await ask<void>(store);
    if (written) {
      noteBackend("secret-service");
      co_return;
    }
    log(fmt::format(
        "T4R-114 session: secret service unavailable ({}) — falling back to an obfuscated file",
        safe(written.error().message())));
  }
  co_await writeFile(text);
  noteBackend("file");
}

// Clears both places whichever backend was used last, because an earlier fallback may have left a
// session in the file.
toolkit::Future<void> AuthSessionStore::clear() {
  auto self = weak_from_this().lock();
  try {
    if (co_await canUseSecretService()) {
      const std::function<void(SecureStorage::Done<void>)> remove =
          [storage = storage_](auto done) { storage->Delete(kStorageKey, std::move(done)); };
      co_await ask<void>(remove);
    }
  } catch (...) {
    // The keyring's part of a clear is best effort; the file below is what must go.
  }
  const auto path = sessionFilePath();
  std::error_code ec;
  // This overload of remove throws, so a file that exists but cannot be deleted is not passed over
  // silently. A missing file is no error, and clear may be called twice.
  if (std::filesystem::exists(path, ec)) std::filesystem::remove(path);
}

// An existing registration wins, and a registry without the plug-in registers nothing.
void installSecureStorageFromPlugins(const ui_engine::PluginRegistry* plugins) {
  if (plugins == nullptr || getIt.isRegistered<SecureStorage>()) return;
  if (auto storage = plugins->Get<SecureStorage>()) {
    getIt.registerSingleton<SecureStorage>(std::move(storage));
  }
}

}  // namespace kelbo::app
