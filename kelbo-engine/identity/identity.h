// The device identity: the Ed25519 key that signs device requests, the X25519 key of the
// tunnel, the registration the service hands out and the strictly increasing request
// counter. The file is the only copy of the truth: every operation reads it afresh and
// writes each change back before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/lockfile/file_lock.h"
#include "kelbo-engine/logx/logger.h"

namespace kelbo::identity {

inline constexpr char kIdentityFile[] = "identity.bin";
inline constexpr char kSigningLockFile[] = "signing.lock";

struct Identity {
  base::Bytes api_seed;    // 32 bytes: seed of the Ed25519 API key
  base::Bytes tunnel_key;  // 32 bytes: X25519 private key, the WireGuard private key
  std::string device_id;   // empty: not registered
  std::string account_code;
  uint64_t counter = 0;  // last request counter used

  // Standard Base64 (44 characters); empty when the key is not usable.
  std::string APIPublicKeyBase64() const;
  std::string TunnelPublicKeyBase64() const;
  // The 64-byte Ed25519 private key (seed and public key) that signs device requests.
  base::Result<base::Bytes> APIPrivateKey() const;
  bool Registered() const { return !device_id.empty(); }
  bool valid() const;

  // One JSON object, keys in the file's order, no indentation.
  std::string Encode() const;
  // Fails on text that is not JSON or holds a value of the wrong type; says nothing of
  // validity.
  static base::Result<Identity> Decode(std::string_view text);
  // New keys, no registration, counter 0.
  static Identity Generate();
};

// Detail of the store's "identity: nothing stored" error.
struct NothingStored {};
base::Error NothingStoredError();

// Where the identity's bytes live.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored bytes, an error carrying NothingStored when there are none, or any other error.
  virtual base::Result<std::string> Load() = 0;
  // Replaces what is stored.
  virtual base::Status Save(std::string_view bytes) = 0;
};

// identity.bin: read whole; written to path + ".tmp" + pid with mode 0600 and renamed.
class FileStore : public SecretStore {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}
  base::Result<std::string> Load() override;
  base::Status Save(std::string_view bytes) override;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads, creates, changes and stores the identity under the signing lock: an in-process
// mutex, then an exclusive flock of signing.lock shared with every process on the same
// state directory. Lock order: the mutex before the file lock; a signed request holds both
// across its network round trips, so nothing that waits on the service may be called from
// code holding any other lock the request needs later (the server clock and engine locks
// are taken inside, briefly).
class Manager {
 public:
  // `log` is used as given; the engine derives it with "identity".
  Manager(std::shared_ptr<SecretStore> store, std::filesystem::path lock_path, logx::Logger log);

  // The current identity, created and stored on first use.
  base::Result<Identity> Get(const base::Context& ctx);
  base::Status SetRegistration(const base::Context& ctx, std::string_view device_id,
                               std::string_view account_code);
  base::Status ForgetRegistration(const base::Context& ctx);
  base::Status Reset(const base::Context& ctx, std::string_view reason);

  // The following run only inside Locked().
  // The stored identity, created when there is none or it is unusable.
  base::Result<Identity> Load();
  // Stores counter + 1 and only then returns it.
  base::Result<uint64_t> NextCounter();
  struct Resync {
    uint64_t was = 0;
    uint64_t now = 0;
  };
  // Raises the stored counter to `server_last` when it is below it.
  base::Result<Resync> ResyncCounter(uint64_t server_last);

  // Runs `op` under the signing lock and returns its result (a base::Result or
  // base::Status). The wait for either lock ends with the caller's context: when it ends
  // first, `op` does not run and the result is the wait's error. A lock file that cannot
  // be created or locked at all is logged and the work goes on under the mutex alone.
  template <class F>
  auto Locked(const base::Context& ctx, F&& op) -> std::invoke_result_t<F&> {
    auto hold = Acquire(ctx);
    if (!hold) return std::unexpected(hold.error());
    return op();
  }

 private:
  struct Hold {
    std::unique_lock<std::timed_mutex> mu;
    std::optional<lockfile::FileLock::Held> file;  // released before the mutex
  };
  base::Result<Hold> Acquire(const base::Context& ctx);
  base::Status Save(const Identity& id);

  std::shared_ptr<SecretStore> store_;
  lockfile::FileLock lock_;
  logx::Logger log_;
  std::timed_mutex mu_;  // outermost of the identity lock; then lock_
};

}  // namespace kelbo::identity
