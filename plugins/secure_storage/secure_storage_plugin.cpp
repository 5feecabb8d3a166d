/*
 * Keeps small secrets in the desktop keyring through libsecret's asynchronous calls. Each request
 * moves its callback to the heap with Give and passes it along as the C user data; the matching
 * static function takes it back with Take, finishes the call and answers through it. Those
 * functions use no member of the storage object, so a request under way does not depend on that
 * object staying alive. GLib errors become error texts in StorageError.
 */
#include "plugins/secure_storage/secure_storage_plugin.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace kelbo::plugins {
namespace {

constexpr const char* kSchemaName = "com.kelbo.app.SecureStorage";
constexpr const char* kKeyAttribute = "key";
constexpr const char* kLabelPrefix = "Kelbo: ";

// Built once, on first use, and static, so the pointer stays valid for requests that outlive the
// calling function.
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    // Zeroing the struct also ends the attribute list: the entry after the first has a null name.
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kKeyAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

using Attributes = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

Attributes AttributesFor(const std::string& key) {
  // The attribute name is a constant and gets no free function; the value is a copy that the table
  // frees.
  Attributes attrs(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free),
                   &g_hash_table_unref);
  g_hash_table_insert(attrs.get(), const_cast<char*>(kKeyAttribute), g_strdup(key.c_str()));
  return attrs;
}

// Errors of the Secret Service itself are refusals; anything below it (no bus, nobody owning
// the service name, no reply) means that no keyring answered.
base::Error StorageError(const char* op, GError* error) {
  const std::string text = error != nullptr ? error->message : "unknown error";
  // With op "read a secret", an error in this domain reads "secure storage: the keyring refused to
  // read a secret: ...", and any other reads "secure storage: no keyring answered (read a secret):
  // ...".
  if (error != nullptr && error->domain == SECRET_ERROR) {
    return base::Error(std::string("secure storage: the keyring refused to ") + op + ": " + text);
  }
  return base::Error(std::string("secure storage: no keyring answered (") + op + "): " + text);
}

// Carries a callback through a C pointer that knows nothing of T, so Give and Take must name the
// same T for a request.
template <class T>
struct Pending {
  SecureStorage::Done<T> done;
};

// Takes ownership back, so the box is freed on each way out of the caller. It may be called only
// once per pointer.
template <class T>
std::unique_ptr<Pending<T>> Take(gpointer data) {
  return std::unique_ptr<Pending<T>>(static_cast<Pending<T>*>(data));
}

template <class T>
gpointer Give(SecureStorage::Done<T> done) {
  return std::make_unique<Pending<T>>(Pending<T>{std::move(done)}).release();
}

class SecretServiceStorage final : public SecureStorage {
 public:
  void Write(const std::string& key, const std::string& value, Done<void> done) override {
    // The label is for people looking at the keyring; lookups go by the key attribute.
    const std::string label = kLabelPrefix + key;
    secret_password_storev(Schema(), AttributesFor(key).get(), SECRET_COLLECTION_DEFAULT,
                           label.c_str(), value.c_str(), nullptr, &OnStored,
                           Give<void>(std::move(done)));
  }

  void Read(const std::string& key, Done<std::optional<std::string>> done) override {
    // No cancellable is passed, so a request cannot be withdrawn once started.
    secret_password_lookupv(Schema(), AttributesFor(key).get(), nullptr, &OnLookedUp,
                            Give<std::optional<std::string>>(std::move(done)));
  }

  void Delete(const std::string& key, Done<void> done) override {
    secret_password_clearv(Schema(), AttributesFor(key).get(), nullptr, &OnCleared,
                           Give<void>(std::move(done)));
  }

  void ContainsKey(const std::string& key, Done<bool> done) override {
    // Reads the secret itself and reports only whether there was one; an empty stored value still
    // counts as present.
    Read(key, [done = std::move(done)](base::Result<std::optional<std::string>> r) {
      if (!r) {
        done(base::Fail(r.error()));
      } else {
        done(r->has_value());
      }
    });
  }

 private:
  static void OnStored(GObject*, GAsyncResult* result, gpointer data) {
    auto pending = Take<void>(data);
    GError* error = nullptr;
    if (!secret_password_store_finish(result, &error)) {
      // The text is copied out of the error, so this must come before the error is cleared.
      auto e = StorageError("store a secret", error);
      g_clear_error(&error);
      pending->done(base::Fail(std::move(e)));
      return;
    }
    pending->done({});
  }

  static void OnLookedUp(GObject*, GAsyncResult* result, gpointer data) {
    auto pending = Take<std::optional<std::string>>(data);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_finish(result, &error);
    // A null secret can mean a failure or simply no such key, so the error decides and not the
    // secret.
    if (error != nullptr) {
      auto e = StorageError("read a secret", error);
      g_clear_error(&error);
      pending->done(base::Fail(std::move(e)));
      return;
    }
    std::optional<std::string> value;
    if (secret != nullptr) {
      value = std::string(secret);
      // The memory belongs to libsecret and needs its own free function; the value was copied just
      // before.
      secret_password_free(secret);
    }
    pending->done(std::move(value));
  }

  static void OnCleared(GObject*, GAsyncResult* result, gpointer data) {
    auto pending = Take<void>(data);
    GError* error = nullptr;
    secret_password_clear_finish(result, &error);  // false with no error: nothing to remove
    if (error != nullptr) {
      auto e = StorageError("delete a secret", error);
      g_clear_error(&error);
      pending->done(base::Fail(std::move(e)));
      return;
    }
    pending->done({});
  }
};

}  // namespace

std::shared_ptr<SecureStorage> MakeSecretServiceStorage() {
  return std::make_shared<SecretServiceStorage>();
}

void RegisterSecureStoragePlugin(ui_engine::PluginRegistrar& registrar) {
  registrar.Register(MakeSecretServiceStorage());
}

}  // namespace kelbo::plugins
