// Secure storage against a real gnome-keyring on a private session bus, and without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "plugins/secure_storage/secure_storage_plugin.h"
#include "tests/ui/x_session.h"

namespace kelbo::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uitest::Env;
using uitest::Keyring;
using uitest::Process;
using uitest::SessionBus;
using uitest::TempDir;

// Turns a callback-style call into a plain return value by running the default main context on
// this thread until the callback has stored its result.
template <class T>
base::Result<T> Await(const std::function<void(SecureStorage::Done<T>)>& op) {
  std::optional<base::Result<T>> result;
  // A callback that runs inside op itself works too: result is then already set and the loop below
  // never starts.
  op([&](base::Result<T> r) { result = std::move(r); });
  const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!result && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  // Running out of time becomes an ordinary error whose "test:" prefix sets it apart from the
  // storage messages that the tests below match.
  if (!result) return base::Fail("test: no answer within 30 s");
  return std::move(*result);
}

// GoogleTest builds a new fixture for each test, so each has its own folder and storage object. A
// test calls UseBus before its first storage call.
class SecureStorageTest : public ::testing::Test {
 protected:
  void UseBus(const std::string& address) {
    // Before the first libsecret call, which binds the process to its bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("HOME", (dir_.path() / "home").c_str(), 1);
    unsetenv("DISPLAY");
  }

  base::Result<void> Write(const std::string& k, const std::string& v) {
    return Await<void>([&](auto done) { storage_->Write(k, v, std::move(done)); });
  }
  // The result has two layers: an outer error means the storage failed, while a good result
  // holding nullopt means the key is not there.
  base::Result<std::optional<std::string>> Read(const std::string& k) {
    return Await<std::optional<std::string>>(
        [&](auto done) { storage_->Read(k, std::move(done)); });
  }
  base::Result<bool> Contains(const std::string& k) {
    return Await<bool>([&](auto done) { storage_->ContainsKey(k, std::move(done)); });
  }
  base::Result<void> Delete(const std::string& k) {
    return Await<void>([&](auto done) { storage_->Delete(k, std::move(done)); });
  }

  TempDir dir_{"kelbo-keyring"};
  std::shared_ptr<SecureStorage> storage_ = MakeSecretServiceStorage();
};

TEST_F(SecureStorageTest, RoundTripsASecretThroughTheKeyring) {
  // The keyring is built on this bus and, as the later local, is destroyed before it.
  SessionBus bus(dir_.path());
  Keyring keyring(bus, dir_.path() / "home", "test-password");
  UseBus(bus.address());

  const std::string secret = R"({"refreshToken":"r-1 ü","uid":"u1"})";
  ASSERT_TRUE(Write("auth_session", secret).has_value());
  auto read = Read("auth_session");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, secret);
  // The fallback is the opposite of the expected answer, here false and after the delete true, so
  // a failed call cannot pass as a result.
  EXPECT_EQ(Contains("auth_session").value_or(false), true);

  // It is in the keyring itself, where any Secret Service client finds it.
  Process lookup({"secret-tool", "lookup", "key", "auth_session"},
                 Env{{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                 dir_.path() / "lookup.txt");
  EXPECT_EQ(lookup.Wait(10s), 0);
  EXPECT_EQ(uitest::ReadFile(dir_.path() / "lookup.txt"), secret);

  // Writing a key that exists has to replace its value.
  ASSERT_TRUE(Write("auth_session", "second").has_value());
  EXPECT_EQ(Read("auth_session").value_or(std::nullopt), std::optional<std::string>("second"));

  ASSERT_TRUE(Delete("auth_session").has_value());
  auto gone = Read("auth_session");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, std::nullopt);
  EXPECT_EQ(Contains("auth_session").value_or(true), false);
  EXPECT_TRUE(Delete("auth_session").has_value()) << "removing a missing key succeeds";
  auto never = Read("never_written");
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(*never, std::nullopt);
}

TEST_F(SecureStorageTest, FailsClearlyWhenNoKeyringAnswers) {
  SessionBus bus(dir_.path());  // a bus on which nothing provides the Secret Service
  UseBus(bus.address());
  // The four calls share 10 s, less than Await allows for one, so a call that merely times out
  // fails the test.
  const auto start = std::chrono::steady_clock::now();
  auto w = Write("auth_session", "x");
  auto r = Read("auth_session");
  auto c = Contains("auth_session");
  auto d = Delete("auth_session");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A null entry marks a call that succeeded; the other pointers refer to errors held by the four
  // results above.
  const std::vector<const base::Error*> errors{w ? nullptr : &w.error(), r ? nullptr : &r.error(),
                                               c ? nullptr : &c.error(), d ? nullptr : &d.error()};
  for (const base::Error* e : errors) {
    ASSERT_NE(e, nullptr) << "succeeded without a keyring";
    // rfind with position 0 can only match at the start, giving 0 for the prefix and npos
    // otherwise.
    EXPECT_EQ(e->message().rfind("secure storage: no keyring answered", 0), 0u) << e->message();
  }
}

TEST_F(SecureStorageTest, FailsClearlyWithoutASessionBus) {
  // Nothing in the test creates this socket, so there is no bus to connect to; the message must
  // match the one for a bus without a keyring.
  UseBus("unix:path=" + (dir_.path() / "no-bus").string());
  auto r = Read("auth_session");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("secure storage: no keyring answered", 0), 0u)
      << r.error().message();
}

}  // namespace
}  // namespace kelbo::plugins
