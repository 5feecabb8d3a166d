// Where the session goes with an unlocked keyring, a locked one, and Secret Services that
// cannot be used. libsecret binds the process to the first bus it meets, so each test runs in
// a process of its own (as ctest runs them).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/data/auth/auth_session_store.h"
#include "kelbo/toolkit/test_support.h"
#include "plugins/secure_storage/secure_storage_plugin.h"
#include "tests/ui/x_session.h"

namespace kelbo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uitest::Env;
using uitest::Keyring;
using uitest::Process;
using uitest::SessionBus;
using uitest::TempDir;

// A keyring plug-in whose every call fails, as a keyring that breaks after the probe would.
class FailingStorage : public plugins::SecureStorage {
 public:
  // Each call answers before it returns, with an error whose text the store is expected to repeat
  // in its log. The wording here and in the last test must stay the same.
  void Write(const std::string&, const std::string&, Done<void> done) override {
    done(base::Fail("secure storage: the keyring refused to store a secret: broken"));
  }
  void Read(const std::string&, Done<std::optional<std::string>> done) override {
    done(base::Fail("secure storage: the keyring refused to read a secret: broken"));
  }
  void Delete(const std::string&, Done<void> done) override {
    done(base::Fail("secure storage: the keyring refused to delete a secret: broken"));
  }
  void ContainsKey(const std::string&, Done<bool> done) override {
    done(base::Fail("secure storage: broken"));
  }
};

// Counts what reaches the real keyring plug-in.
class CountingStorage : public plugins::SecureStorage {
 public:
  explicit CountingStorage(std::shared_ptr<plugins::SecureStorage> inner)
      : inner_(std::move(inner)) {}
  void Write(const std::string& k, const std::string& v, Done<void> done) override {
    // Counted before the call is passed on, so an attempt that fails or gets no answer counts too.
    // A total of 0 therefore means that nothing reached the plug-in.
    ++calls;
    inner_->Write(k, v, std::move(done));
  }
  void Read(const std::string& k, Done<std::optional<std::string>> done) override {
    ++calls;
    inner_->Read(k, std::move(done));
  }
  void Delete(const std::string& k, Done<void> done) override {
    ++calls;
    inner_->Delete(k, std::move(done));
  }
  void ContainsKey(const std::string& k, Done<bool> done) override {
    ++calls;
    inner_->ContainsKey(k, std::move(done));
  }
  int calls = 0;

 private:
  std::shared_ptr<plugins::SecureStorage> inner_;
};

// A Secret Service of our own on the bus: its default alias is "/", it never answers, or it
// has an unlocked default collection.
class FakeSecretService {
 public:
  enum class Mode { noDefault, silent, unlocked };
  // Connects, exports both objects and only then asks for the service name, so a client that finds
  // the name owned also finds the objects. GDBus delivers incoming calls through the main loop, so
  // the fake answers only while the test runs it, as await() does.
  FakeSecretService(const std::string& address, Mode mode) : mode_(mode) {
    GError* error = nullptr;
    // A private connection, so that closing it in the destructor leaves the process's shared bus
    // connection alone. Both flags are needed to talk to a message bus and not to a single peer.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) throw std::runtime_error(error->message);
    // Declares only the one method and the one property that the fake answers. GDBus itself
    // refuses other calls with an error.
    static const char* kXml =
        "<node><interface name='org.freedesktop.Secret.Service'>"
        "<method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/>"
        "</method></interface>"
        "<interface name='org.freedesktop.Secret.Collection'>"
        "<property name='Locked' type='b' access='read'/></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeSecretService::onCall, nullptr, nullptr, {}};
    // The interfaces are indexed in the order of the XML: 0 is the service, 1 the collection. The
    // object pointer goes along as user data, and that is how the static handler finds its mode.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/secrets", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    static const GDBusInterfaceVTable collection = {
        nullptr, &FakeSecretService::onGet, nullptr, {}};
    g_dbus_connection_register_object(connection_, kCollection, info_->interfaces[1], &collection,
                                      this, nullptr, nullptr);
    // The call is synchronous, so the bus has dealt with the name before the constructor returns
    // and a store made afterwards can find the service.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~FakeSecretService() {
    // The unanswered invocations are released before their connection is closed.
    for (auto* i : held_) g_object_unref(i);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
  }

 private:
  static void onCall(GDBusConnection*, const char*, const char*, const char*, const char*,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<FakeSecretService*>(self);
    // The caller gets neither a reply nor an error, so only a time limit of its own can end its
    // wait.
    if (me->mode_ == Mode::silent) {
      me->held_.push_back(static_cast<GDBusMethodInvocation*>(g_object_ref(invocation)));
      return;
    }
    // In the Secret Service interface the path "/" means that no collection has this alias. In
    // unlocked mode the answer is the path of the exported collection, whose Locked property onGet
    // reports as false.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(o)", me->mode_ == Mode::unlocked ? kCollection : "/"));
  }
  static GVariant* onGet(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GError**, gpointer) {
    return g_variant_new_boolean(FALSE);
  }
  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

  Mode mode_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;
};

// Points the process at a bus of the test's own through the environment, and supplies a log
// directory and a machine id file. A test must call useBus() or keyringBus() before its store is
// first used, since that is when the keyring is looked for.
class AuthKeyringTest : public core::testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    // Waited for, so that the log is ready before a store writes the lines that the tests look
    // for.
    toolkit::testing::await(core::CrashLog::init());
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset variable is kept apart from an empty one, so that TearDown can restore exactly what
    // was there.
    savedBus_ = bus ? std::optional<std::string>(bus) : std::nullopt;
    machineId = root() / "machine-id";
    // A fixed id makes the file store independent of the machine that runs the test. Stores within
    // a test share it, so one can use the file another wrote.
    std::ofstream(machineId) << "00112233445566778899aabbccddeeff\n";
  }
  void TearDown() override {
    if (savedBus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    LogDirFixture::TearDown();
  }
  void useBus(const std::string& address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // Asks through secret-tool in a process of its own, so the answer shows what the keyring holds
  // and not what the plug-in believes. Each lookup writes to a new file, lookup-1.txt and then
  // lookup-2.txt, so an old answer is never read again. An entry that is not there gives an empty
  // string.
  std::string keyringLookup(const SessionBus& bus) {
    const fs::path out = dir.path() / ("lookup-" + std::to_string(++lookups_) + ".txt");
    Process lookup({"secret-tool", "lookup", "key", "auth_session"},
                   Env{{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                   out);
    lookup.Wait(10s);
    return uitest::ReadFile(out);
  }
  std::string log() const { return read(logPath()); }
  bool logHas(const std::string& t) const { return log().find(t) != std::string::npos; }
  fs::path sessionFile() const { return root() / "data/kelbo/session"; }
  template <class T>
  T await(const toolkit::Future<T>& f) {
    // The limit is far above the 5 s that a save may take with a silent service, so a slow probe
    // fails on its own check and not here.
    return toolkit::testing::await(f, 30s);
  }

  // A bus with an unlocked keyring that outlives TearDown: libsecret's shared connection ends
  // the process when its bus closes under a running loop.
  const SessionBus& keyringBus() {
    // The keyring needs the bus to be running. As members they go in reverse order, the keyring
    // before its bus, and the directory, declared earlier, outlives both.
    bus_.emplace(dir.path());
    keyring_.emplace(*bus_, dir.path() / "home", "test-password");
    useBus(bus_->address());
    return *bus_;
  }

  TempDir dir{"kelbo-auth-keyring"};
  fs::path machineId;

 private:
  std::optional<std::string> savedBus_;
  int lookups_ = 0;
  std::optional<SessionBus> bus_;
  std::optional<Keyring> keyring_;
};

TEST_F(AuthKeyringTest, UnlockedKeyringKeepsTheSessionAndWinsOverAnOldFile) {
  const SessionBus& bus = keyringBus();
  auto storage = std::make_shared<CountingStorage>(plugins::MakeSecretServiceStorage());
  AuthSessionStore store(storage, machineId);

  await(store.save("refresh-in-keyring", "uid-k"));
  EXPECT_TRUE(logHas("T4R-114 session: storage backend = secret-service"));
  EXPECT_EQ(keyringLookup(bus), R"({"refreshToken":"refresh-in-keyring","uid":"uid-k"})");
  EXPECT_FALSE(fs::exists(sessionFile()));

  // A file from an earlier run without a keyring is not read while the keyring has a value.
  AuthSessionStore fileOnly(nullptr, machineId);
  await(fileOnly.save("refresh-in-file", "uid-f"));
  ASSERT_TRUE(fs::exists(sessionFile()));
  EXPECT_EQ(await(store.read()), (StoredSession{"refresh-in-keyring", "uid-k"}));

  // Must empty both places. If the file stayed, the next read would fall back to it and bring the
  // old session back.
  await(store.clear());
  EXPECT_EQ(keyringLookup(bus), "");
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_EQ(await(store.read()), std::nullopt);
  // Shows that the counter does see the store's calls, which gives the zeros expected in the other
  // tests their meaning.
  EXPECT_GT(storage->calls, 0);
  // The token itself must not appear anywhere in the log.
  EXPECT_EQ(log().find("refresh-in-keyring"), std::string::npos);
}

TEST_F(AuthKeyringTest, LockedKeyringIsNotTouched) {
  const SessionBus& bus = keyringBus();
  // Lock the default collection, as a screen lock would.
  GError* error = nullptr;
  // A connection of its own, closed again below, so that the shared one libsecret would use is not
  // touched.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(c, nullptr) << error->message;
  // The alias path stands for whichever collection is the default, so the test need not know its
  // name.
  const char* collections[] = {"/org/freedesktop/secrets/aliases/default"};
  // Waits for the reply, so the keyring is locked before the store makes its probe.
  GVariant* locked = g_dbus_connection_call_sync(
      c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "Lock", g_variant_new("(@ao)", g_variant_new_objv(collections, 1)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  ASSERT_NE(locked, nullptr) << error->message;
  g_variant_unref(locked);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);

  auto storage = std::make_shared<CountingStorage>(plugins::MakeSecretServiceStorage());
  AuthSessionStore store(storage, machineId);
  await(store.save("r", "u"));
  EXPECT_TRUE(logHas(
      "T4R-114 session: the keyring is LOCKED — not touching it. libsecret would raise an unlock "
      "prompt and block the whole UI thread until it is answered."));
  EXPECT_TRUE(logHas("T4R-114 session: storage backend = file"));
  EXPECT_TRUE(fs::exists(sessionFile()));
  EXPECT_EQ(await(store.read()), (StoredSession{"r", "u"}));
  await(store.clear());
  // Covers the save, the read and the clear together: none of them may reach the plug-in while the
  // keyring is locked.
  EXPECT_EQ(storage->calls, 0);
}

TEST_F(AuthKeyringTest, SecretServicesThatCannotBeUsedSendTheSessionToTheFile) {
  struct Case {
    const char* name;
    std::optional<FakeSecretService::Mode> service;  // none: nobody owns the name
    // Matched as a part of the log. Two of the texts stop after an opening bracket or within the
    // error name, because the details that follow can vary.
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"nobody on the bus", std::nullopt,
       "T4R-114 session: keyring not usable (org.freedesktop.DBus.Error."},
      {"no default collection", FakeSecretService::Mode::noDefault,
       "T4R-114 session: no default keyring collection"},
      {"silent service", FakeSecretService::Mode::silent,
       "T4R-114 session: secret service did not answer ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own bus, and the service is declared after it so that it disconnects
    // first. Several buses in one process work here because libsecret, which stays with the first
    // bus it meets, is never called.
    TempDir busDir{"kelbo-auth-bus"};
    SessionBus bus(busDir.path());
    useBus(bus.address());
    std::optional<FakeSecretService> service;
    if (c.service) service.emplace(bus.address(), *c.service);
    auto storage = std::make_shared<CountingStorage>(plugins::MakeSecretServiceStorage());
    // A new store for each case, so the probe is made again. The log is shared by the cases, but
    // their texts differ, so none can pass on a line from an earlier one.
    AuthSessionStore store(storage, machineId);
    const auto start = std::chrono::steady_clock::now();
    await(store.save("r", "u"));
    // The silent service never answers, so this holds only if the store gives up by itself in less
    // than 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(logHas(c.logLine)) << log();
    EXPECT_TRUE(fs::exists(sessionFile()));
    EXPECT_EQ(await(store.read()), (StoredSession{"r", "u"}));
    await(store.clear());
    EXPECT_EQ(storage->calls, 0);
    // The file must be gone, or the next case would find it and pass without having saved
    // anything.
    EXPECT_FALSE(fs::exists(sessionFile()));
  }
}

TEST_F(AuthKeyringTest, AKeyringThatFailsAfterTheProbeLeavesTheSessionToTheFile) {
  TempDir busDir{"kelbo-auth-bus"};
  SessionBus bus(busDir.path());
  useBus(bus.address());
  // The fake passes the probe with an unlocked default collection, so the store chooses the
  // keyring and meets the failure only when it saves.
  FakeSecretService service(bus.address(), FakeSecretService::Mode::unlocked);
  AuthSessionStore store(std::make_shared<FailingStorage>(), machineId);
  await(store.save("r", "u"));
  EXPECT_TRUE(logHas(
      "T4R-114 session: secret service unavailable (secure storage: the keyring refused to store "
      "a secret: broken) — falling back to an obfuscated file"));
  EXPECT_TRUE(logHas("T4R-114 session: storage backend = file"));
  // The session comes back from the file although the plug-in's Read fails. The log line checked
  // next shows that the keyring was still asked.
  EXPECT_EQ(await(store.read()), (StoredSession{"r", "u"}));
  EXPECT_TRUE(
      logHas("T4R-114 session: secret service read failed (secure storage: the keyring "
             "refused to read a secret: broken)"));
  await(store.clear());  // the keyring's failure is ignored; the file goes
  EXPECT_FALSE(fs::exists(sessionFile()));
}

}  // namespace
}  // namespace kelbo::app
