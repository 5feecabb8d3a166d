/*
 * Checks where the session goes and in what form when no keyring is available, mostly by comparing
 * the raw file with a second implementation of the mask. The fixture points the session bus at a
 * socket that does not exist, so the probe fails at once and a counting storage proves that the
 * keyring was left alone. Further tests feed damaged or foreign files, which must read as no
 * session, and block the directory, which must only be logged. The last one covers handing a
 * plug-in to the service locator, which is global and therefore reset before and after.
 */
#include "kelbo/data/auth/auth_session_store.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/data/auth/auth_test_fixture.h"

namespace kelbo::app {
namespace {

// A keyring plug-in that must never be reached: the probe finds no Secret Service.
class UntouchableStorage : public plugins::SecureStorage {
 public:
  void Write(const std::string&, const std::string&, Done<void> done) override {
    // Each method counts the call and still completes it, so a store that did reach the keyring
    // shows up as a wrong count instead of a test that waits forever.
    ++calls;
    done({});
  }
  void Read(const std::string&, Done<std::optional<std::string>> done) override {
    ++calls;
    done(std::optional<std::string>());
  }
  void Delete(const std::string&, Done<void> done) override {
    ++calls;
    done({});
  }
  void ContainsKey(const std::string&, Done<bool> done) override {
    ++calls;
    done(false);
  }
  int calls = 0;
};

// The file format, computed independently: SHA-256 of "<label>:<machine id>:<block>" per 32
// bytes, XORed over the UTF-8 JSON text.
std::string maskedByHand(const std::string& text, const std::string& machineId) {
  std::string out = text;
  // Works block by block where the store works byte by byte, so the two agree only if the format
  // is the same. A text of 50 bytes takes block 0 in full and the first 18 bytes of block 1.
  for (std::size_t block = 0; block * 32 < text.size(); ++block) {
    const std::string seed = "kelbo-session-v1:" + machineId + ":" + std::to_string(block);
    guint8 digest[32];
    gsize len = sizeof digest;
    GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(c, reinterpret_cast<const guchar*>(seed.data()), seed.size());
    g_checksum_get_digest(c, digest, &len);
    g_checksum_free(c);
    for (std::size_t j = block * 32; j < text.size() && j < block * 32 + 32; ++j) {
      out[j] = static_cast<char>(out[j] ^ digest[j % 32]);
    }
  }
  return out;
}

class AuthSessionStoreTest : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset variable is remembered as nullopt, not as an empty text, so that teardown can unset
    // it again.
    savedBus = bus ? std::optional<std::string>(bus) : std::nullopt;
    // Nothing answers here: the probe fails at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root() / "no-bus").string()).c_str(), 1);
  }
  void TearDown() override {
    if (savedBus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    AuthFixture::TearDown();
  }
  // Writes bytes straight to the session file, past the store, so a test can plant content that
  // save would never produce.
  void writeRaw(const std::string& bytes) {
    std::filesystem::create_directories(sessionFile().parent_path());
    std::ofstream(sessionFile(), std::ios::binary) << bytes;
  }
  std::optional<std::string> savedBus;
};

TEST_F(AuthSessionStoreTest, SessionGoesToAPrivateMaskedFileWhenNoKeyringAnswers) {
  auto storage = std::make_shared<UntouchableStorage>();
  AuthSessionStore s(storage, machineId);
  await(s.save("refresh-secret-1", "uid-1"));
  // The second save must replace the first, and it must reuse the failed probe instead of running
  // another.
  await(s.save("refresh-secret-2", "uid-1"));

  const std::string json = R"({"refreshToken":"refresh-secret-2","uid":"uid-1"})";
  const std::string bytes = read(sessionFile());
  EXPECT_EQ(bytes.size(), json.size());
  // The id is given here without the newline that the fixture writes to the file, so equality also
  // proves that the store trims it.
  EXPECT_EQ(bytes, maskedByHand(json, "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(bytes.find("refresh-secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(sessionFile().c_str(), &st), 0);
  // Only the owner may read or write the file, since the mask can be undone by anyone who knows
  // the machine id.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(await(s.read()), (StoredSession{"refresh-secret-2", "uid-1"}));
  EXPECT_EQ(storage->calls, 0) << "the keyring is touched only after a probe that passed";
  // Two saves and a read have run by now, so a count of one shows that the result was kept.
  EXPECT_EQ(logCount("T4R-114 session: secret service did not answer ("), 1) << "one probe";
  EXPECT_EQ(logCount("T4R-114 session: storage backend = file"), 1);
  EXPECT_EQ(log().find("refresh-secret"), std::string::npos);

  await(s.clear());
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
  // Clearing again when the file is already gone must succeed quietly.
  await(s.clear());
  EXPECT_EQ(await(s.read()), std::nullopt);
}

// Goes through three states of the environment: a data home that is set, one that is empty and so
// counts as unset, and no HOME either, which leaves a path relative to the working directory.
TEST_F(AuthSessionStoreTest, FileLocationFollowsTheDataHome) {
  EXPECT_EQ(AuthSessionStore::sessionFilePath(), root() / "data/kelbo/session");
  ::setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(AuthSessionStore::sessionFilePath(), root() / "home/.local/share/kelbo/session");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(AuthSessionStore::sessionFilePath(),
            std::filesystem::path("./.local/share/kelbo/session"));
}

TEST_F(AuthSessionStoreTest, UnreadableSessionsCountAsNone) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* logLine;  // nullptr: nothing is logged
  };
  const std::string machine = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"another machine",
       maskedByHand(R"({"refreshToken":"r","uid":"u"})", "ffffffffffffffffffffffffffffffff"),
       "session unreadable ("},
      {"not JSON", maskedByHand("plain words", machine),
       "T4R-114 session: stored session unreadable (not JSON) — starting fresh"},
      {"foreign JSON", maskedByHand("[1,2,3]", machine),
       "T4R-114 session: stored session unreadable (not a JSON object)"},
      {"no uid", maskedByHand(R"({"refreshToken":"r"})", machine), nullptr},
      {"uid not a text", maskedByHand(R"({"refreshToken":"r","uid":7})", machine), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(c.bytes);
    // A new store without a plug-in for each case, so only the planted file can supply a session.
    AuthSessionStore s(nullptr, machineId);
    const std::string before = log();
    EXPECT_EQ(await(s.read()), std::nullopt);
    const std::string added = log().substr(before.size());
    if (c.logLine) {
      EXPECT_NE(added.find(c.logLine), std::string::npos) << added;
    } else {
      // A well-formed object that lacks a usable value is passed over without a complaint in the
      // log.
      EXPECT_EQ(added.find("unreadable"), std::string::npos) << added;
    }
  }
}

TEST_F(AuthSessionStoreTest, AMissingMachineIdStillMasksAndReadsBack) {
  AuthSessionStore s(nullptr, root() / "no-such-machine-id");
  await(s.save("r", "u"));
  // With no id the first block's seed is "kelbo-session-v1::0"; the file is still masked, but no
  // longer tied to one machine.
  EXPECT_EQ(read(sessionFile()), maskedByHand(R"({"refreshToken":"r","uid":"u"})", ""));
  EXPECT_EQ(await(s.read()), (StoredSession{"r", "u"}));
}

TEST_F(AuthSessionStoreTest, AFileThatCannotBeWrittenIsLoggedNotRaised) {
  // A plain file stands where the data home should be, so the directory below it cannot be created
  // whatever rights the test runs with.
  std::ofstream(root() / "blocker") << "a file where the directory should be";
  ::setenv("XDG_DATA_HOME", (root() / "blocker").c_str(), 1);
  AuthSessionStore s(nullptr, machineId);
  // The await returning normally is part of the check: the failure must not reach the caller.
  await(s.save("r", "u"));
  EXPECT_TRUE(logHas("T4R-114 session: could not persist the session ("));
  EXPECT_TRUE(logHas(") — this launch will sign in anonymously again and get a NEW uid"));
  EXPECT_EQ(await(s.read()), std::nullopt);
}

class OnePluginRegistry : public ui_engine::PluginRegistry {
 public:
  explicit OnePluginRegistry(std::shared_ptr<ui_engine::Plugin> plugin)
      : plugin_(std::move(plugin)) {}
  // With a null plug-in this finds nothing even for the right name, which gives the test a
  // registry without a keyring.
  std::shared_ptr<ui_engine::Plugin> Find(std::string_view name) const override {
    return name == plugins::SecureStorage::kName ? plugin_ : nullptr;
  }
  std::vector<std::string> Names() const override { return {plugins::SecureStorage::kName}; }

 private:
  std::shared_ptr<ui_engine::Plugin> plugin_;
};

TEST_F(AuthSessionStoreTest, TheLaunchersKeyringPluginIsTheOneTheStoreGets) {
  // The locator is shared by the whole process; a storage left by another test would make the
  // install do nothing.
  getIt.reset();
  installSecureStorageFromPlugins(nullptr);
  OnePluginRegistry empty(nullptr);
  installSecureStorageFromPlugins(&empty);
  EXPECT_FALSE(getIt.isRegistered<plugins::SecureStorage>());
  auto storage = std::make_shared<UntouchableStorage>();
  OnePluginRegistry registry(storage);
  installSecureStorageFromPlugins(&registry);
  // The very same object must come back, not a copy or a second instance.
  EXPECT_EQ(getIt.get<plugins::SecureStorage>(), storage);
  getIt.reset();
}

}  // namespace
}  // namespace kelbo::app
