/*
 * Keeps a device's key pair seeds, registration and signing counter as one JSON record in a store,
 * and creates new keys when nothing usable is there. Changes to a stored record load it, edit it
 * and write it back whole; the manager reads the store again on each load. Get, SetRegistration,
 * ForgetRegistration and Reset run inside Locked. NextCounter and ResyncCounter take no lock
 * themselves, so their caller must hold it across the call, or two signers could read the same
 * counter.
 */
#include "kelbo-engine/identity/identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/contract/ed25519.h"
#include "kelbo-engine/contract/json_read.h"

namespace kelbo::identity {

namespace {

using namespace std::chrono_literals;
constexpr size_t kKeySize = 32;
constexpr char kNothingStored[] = "identity: nothing stored";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null for a key of the wrong size, which valid() uses as its test and TunnelPublicKeyBase64 turns
// into empty text.
Pkey X25519Key(const base::Bytes& priv) {
  if (priv.size() != kKeySize) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

// Outside text in our log lines must not break the line.
std::string Clean(std::string_view s) { return base::StripControl(s); }

}  // namespace

std::string Identity::APIPublicKeyBase64() const {
  auto pub = contract::Ed25519PublicKey(api_seed);
  return pub ? base::Base64Encode(*pub) : std::string();
}

// The public half is derived from the private key on each call and is not part of the stored
// record.
std::string Identity::TunnelPublicKeyBase64() const {
  Pkey key = X25519Key(tunnel_key);
  if (!key) return "";
  base::Bytes pub(kKeySize);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kKeySize) return "";
  return base::Base64Encode(pub);
}

base::Result<base::Bytes> Identity::APIPrivateKey() const {
  auto key = contract::Ed25519PrivateKey(api_seed);
  if (!key) return base::Fail(key.error().Wrap("identity: API key"));
  return key;
}

// Only the keys count here. A fresh identity has no device id or account code until it is
// registered, and is valid all the same.
bool Identity::valid() const {
  return api_seed.size() == kKeySize && X25519Key(tunnel_key) != nullptr;
}

// The text contains both private keys, so it is meant for the store and not for logs.
std::string Identity::Encode() const {
  base::OrderedJson j;
  j["api_seed"] = base::Base64Encode(api_seed);
  j["tunnel_key"] = base::Base64Encode(tunnel_key);
  if (!device_id.empty()) j["device_id"] = device_id;
  if (!account_code.empty()) j["account_code"] = account_code;
  j["counter"] = counter;
  return base::Dump(j);
}

// Success means the fields could be read, not that the keys are usable. A seed that decodes to 31
// bytes passes here and fails valid(), so callers check both, as Manager::Load does.
base::Result<Identity> Identity::Decode(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  contract::JsonReader r(*j, "identity");
  std::string seed, tunnel;
  Identity id;
  r.Str("api_seed", seed);
  r.Str("tunnel_key", tunnel);
  r.Str("device_id", id.device_id);
  r.Str("account_code", id.account_code);
  r.Uint("counter", id.counter);
  if (!r.ok()) return base::Fail(r.error());
  // A key that does not decode is kept empty, which makes the identity invalid.
  if (auto b = base::Base64Decode(seed)) id.api_seed = std::move(*b);
  if (auto b = base::Base64Decode(tunnel)) id.tunnel_key = std::move(*b);
  return id;
}

Identity Identity::Generate() {
  Identity id;
  id.api_seed.resize(kKeySize);
  base::CryptoRandom().Fill(id.api_seed);
  id.tunnel_key.resize(kKeySize);
  base::CryptoRandom().Fill(id.tunnel_key);
  // The X25519 private-key form (RFC 7748 clamping), as a key generator would give it.
  id.tunnel_key[0] &= 248;
  // The last byte loses its top bit and gains the next one: 0xFF becomes 0x7F, and 0x00 becomes
  // 0x40.
  id.tunnel_key[31] &= 127;
  id.tunnel_key[31] |= 64;
  return id;
}

base::Error NothingStoredError() { return base::Error::With(NothingStored{}, kNothingStored); }

base::Result<std::string> FileStore::Load() {
  auto data = base::ReadFile(path_);
  // Only a missing file counts as nothing stored. Other read errors keep their own type, so
  // Manager::Load does not answer them with new keys.
  if (!data && data.error().Is<base::FileMissing>()) return base::Fail(NothingStoredError());
  return data;
}

base::Status FileStore::Save(std::string_view bytes) {
  // Directories made here and the file itself are open to the owner only.
  if (auto s = lockfile::MkdirAll(path_.parent_path(), 0700); !s) return s;
  return base::WriteFileAtomic(path_, bytes, 0600);
}

Manager::Manager(std::shared_ptr<SecretStore> store, std::filesystem::path lock_path,
                 logx::Logger log)
    : store_(std::move(store)), lock_(std::move(lock_path)), log_(std::move(log)) {}

// The mutex orders threads of this process and the file lock orders processes. Both are kept in
// the returned Hold, and an early return releases the mutex with it.
base::Result<Manager::Hold> Manager::Acquire(const base::Context& ctx) {
  Hold hold;
  hold.mu = std::unique_lock(mu_, std::defer_lock);
  // The mutex wait is bounded by the same context as the file lock's.
  constexpr auto kMutexPoll = 20ms;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see the clock-based lock that try_lock_for uses with this
  // library, and would then take every unlock for an unlock of a free mutex.
  while (!hold.mu.try_lock()) {
    if (ctx.Done()) return base::Fail(ctx.Err().Wrap("identity: signing lock"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)kMutexPoll;
#else
  // Waiting in 20 ms slices lets an ended context be noticed soon. The context is looked at only
  // after a failed try, so a free mutex is taken even if it has ended.
  while (!hold.mu.try_lock_for(kMutexPoll)) {
    if (ctx.Done()) return base::Fail(ctx.Err().Wrap("identity: signing lock"));
  }
#endif
  auto file = lock_.Lock(ctx);
  if (file) {
    hold.file = std::move(*file);
  } else if (file.error().Is<lockfile::WaitEnded>()) {
    // Another process holds the lock: going on without it could send counters out of order.
    return base::Fail(file.error().Wrap("identity: signing lock"));
  } else {
    // Any other lock failure is tolerated: the Hold goes out without a file lock, and only threads
    // of this process are kept apart.
    log_.Errorf("T4R-174: signing lock unavailable ({}) — continuing with the in-process lock only",
                file.error().message());
  }
  return hold;
}

base::Status Manager::Save(const Identity& id) {
  if (auto s = store_->Save(id.Encode()); !s) {
    return base::Fail(s.error().Wrap("identity: store not writable"));
  }
  return {};
}

// An unreadable store is an error and not a reason for new keys, since it may still hold good ones
// that a save would overwrite. Because loading can also write, it belongs under the lock.
base::Result<Identity> Manager::Load() {
  auto bytes = store_->Load();
  if (!bytes) {
    if (!bytes.error().Is<NothingStored>()) {
      return base::Fail(bytes.error().Wrap("identity: store unreadable"));
    }
    log_.Infof("no stored identity → generating keys (first launch or wiped storage)");
  } else {
    auto id = Identity::Decode(*bytes);
    if (id && id->valid()) return id;
    // The old registration and counter go with the keys. Only the size is logged, as the bytes may
    // hold secrets.
    log_.Errorf("T4R-174: stored identity is unusable ({} bytes) → replacing it whole",
                bytes->size());
  }
  Identity fresh = Identity::Generate();
  // Saved before it is returned, so no caller uses keys that the next load would not find.
  if (auto s = Save(fresh); !s) return std::unexpected(s.error());
  return fresh;
}

base::Result<Identity> Manager::Get(const base::Context& ctx) {
  return Locked(ctx, [&] { return Load(); });
}

// The new value is stored before it is handed out: 41 in the store becomes 42, and then 42 is
// returned. A crash in between skips a number but never repeats one.
base::Result<uint64_t> Manager::NextCounter() {
  auto id = Load();
  if (!id) return std::unexpected(id.error());
  if (id->counter == std::numeric_limits<uint64_t>::max()) {
    // Wrapping to 0 would replay counters the service has already seen.
    return base::Fail("identity: counter exhausted");
  }
  id->counter++;
  if (auto s = store_->Save(id->Encode()); !s) {
    log_.Errorf("T4R-174: signing counter {} could not be persisted ({}) → refusing to sign",
                id->counter, s.error().message());
    return base::Fail(s.error().Wrap("identity: counter not persisted"));
  }
  return id->counter;
}

// The counter only moves forward. With 5 stored and 9 at the server it becomes 9, and the next
// signature uses 10; with 9 stored and 5 at the server nothing is written.
base::Result<Manager::Resync> Manager::ResyncCounter(uint64_t server_last) {
  auto id = Load();
  if (!id) return std::unexpected(id.error());
  Resync r{id->counter, id->counter};
  if (id->counter < server_last) {
    id->counter = server_last;
    if (auto s = Save(*id); !s) return std::unexpected(s.error());
    r.now = server_last;
  }
  log_.Warnf("T4R-174: signing counter resync: was={} server_last={} now={}", r.was, server_last,
             r.now);
  return r;
}

base::Status Manager::SetRegistration(const base::Context& ctx, std::string_view device_id,
                                      std::string_view account_code) {
  return Locked(ctx, [&]() -> base::Status {
    auto id = Load();
    if (!id) return std::unexpected(id.error());
    id->device_id = std::string(device_id);
    // An empty account code leaves the stored one in place, while the device id is always
    // replaced.
    if (!account_code.empty()) id->account_code = std::string(account_code);
    log_.Infof("registered: device_id={} account_code={}", Clean(logx::Short(id->device_id)),
               id->account_code.empty() ? "none" : "present");
    return Save(*id);
  });
}

base::Status Manager::ForgetRegistration(const base::Context& ctx) {
  return Locked(ctx, [&]() -> base::Status {
    auto id = Load();
    if (!id) return std::unexpected(id.error());
    log_.Warnf(
        "T4R-174: forgetting device_id={} (server does not know it) — keys and account code kept",
        Clean(logx::Short(id->device_id)));
    // The counter stays as well, so signing with the kept keys continues from where it was.
    id->device_id.clear();
    return Save(*id);
  });
}

base::Status Manager::Reset(const base::Context& ctx, std::string_view reason) {
  return Locked(ctx, [&]() -> base::Status {
    log_.Errorf("T4R-174: identity reset ({}) → new keys, new registration", Clean(reason));
    // Nothing is loaded first, so a reset also works when the stored record cannot be read.
    return Save(Identity::Generate());
  });
}

}  // namespace kelbo::identity
