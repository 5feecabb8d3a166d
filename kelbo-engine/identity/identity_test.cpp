/*
 * Drives Manager against real files: a test puts an identity on disk or lets Get create one, runs
 * an operation, then usually decodes the file again, because the file and not the returned value
 * is what the next operation starts from. Fixture joins a Manager to a store whose writes can be
 * refused and to a logger that collects lines, so failures can be provoked and log output counted.
 * Counter operations go through Locked, as the Manager requires. The last two tests fork, since
 * contention for signing.lock between processes can't be shown with threads that share one mutex.
 */
#include "kelbo-engine/identity/identity.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/contract/ed25519.h"

namespace kelbo::identity {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns one fresh directory and removes it with everything inside. The forked children below leave
// through _exit, which runs no destructors, so a child can't delete the directory while the parent
// still uses it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/kelbo-identity-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Logger captures this object's address, so a Lines must stay in place and outlive the loggers
// made from it.
struct Lines {
  std::vector<std::pair<logx::Level, std::string>> all;
  logx::Logger Logger() {
    return logx::Logger([this](logx::Level l, const std::string& t) { all.emplace_back(l, t); });
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  int Count(std::string_view needle) const {
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& p) {
      return p.second.find(needle) != std::string::npos;
    }));
  }
};

// A file store whose writes can be switched off.
class FlakyStore : public SecretStore {
 public:
  explicit FlakyStore(fs::path p) : file_(std::move(p)) {}
  base::Result<std::string> Load() override { return file_.Load(); }
  base::Status Save(std::string_view b) override {
    // Refuses before the file is touched, so what was stored stays as it was. The text reappears
    // inside the Manager's own errors, where the tests look for it.
    if (refuse) return base::Fail("disk full");
    return file_.Save(b);
  }
  bool refuse = false;

 private:
  FileStore file_;
};

// Member order matters: file is built from dir, store from file, and mgr from store and lines.
// Destruction runs in reverse, so the Manager goes before the Lines its logger points to, and the
// directory goes last.
struct Fixture {
  TempDir dir;
  Lines lines;
  // Nothing here creates the "state" directory, so the first save has to.
  fs::path file = dir.path() / "state" / kIdentityFile;
  std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>(file);
  Manager mgr{store, dir.path() / "state" / kSigningLockFile, lines.Logger()};
  base::Context ctx = base::Context::Background();

  // Dereferences the result unchecked: call it once something has been stored.
  std::string Stored() const { return *base::ReadFile(file); }
  void Write(std::string_view text) {
    // Tests call this before the Manager has saved anything, so the parent directory may not exist
    // yet.
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(file, text));
  }
  Identity StoredIdentity() const { return *Identity::Decode(Stored()); }
};

TEST(Manager, FirstGetCreatesStoresAndReturns) {
  Fixture f;
  auto id = f.mgr.Get(f.ctx);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(id->valid());
  EXPECT_FALSE(id->Registered());
  EXPECT_EQ(id->counter, 0u);
  EXPECT_EQ(id->APIPublicKeyBase64().size(), 44u);
  EXPECT_EQ(id->TunnelPublicKeyBase64().size(), 44u);
  EXPECT_EQ(f.lines.Count("no stored identity → generating keys (first launch or wiped storage)"),
            1);

  // Parsing in file order checks the sequence of keys as well as their names. The exact list also
  // shows that an empty device_id and account_code are left out rather than written as empty
  // strings.
  auto j = base::ParseOrderedJson(f.Stored());
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_seed", "tunnel_key", "counter"}));
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner read and write, nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Every later Get reads the same identity from the file.
  auto again = f.mgr.Get(f.ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->api_seed, id->api_seed);
  EXPECT_EQ(again->tunnel_key, id->tunnel_key);
}

TEST(Identity, DerivedKeysAndEncodingRoundTrip) {
  Identity id = Identity::Generate();
  id.device_id = "dev-123";
  id.account_code = "ACC";
  // The largest 64-bit value. It fits neither a signed 64-bit integer nor, exactly, a double, so a
  // detour through either while encoding or decoding would change it.
  id.counter = 18446744073709551615ull;
  auto back = Identity::Decode(id.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Encode(), id.Encode());
  auto priv = id.APIPrivateKey();
  ASSERT_TRUE(priv);
  ASSERT_EQ(priv->size(), 64u);
  // Bytes 0 to 31 of the private key are the seed and bytes 32 to 63 the public key, so the second
  // half must match the public key derived separately.
  EXPECT_EQ(base::Base64Encode(std::span(*priv).subspan(32)), id.APIPublicKeyBase64());
  // One byte short of a key: the public key becomes empty text and the whole identity stops being
  // valid.
  id.tunnel_key.resize(31);
  EXPECT_EQ(id.TunnelPublicKeyBase64(), "");
  EXPECT_FALSE(id.valid());
}

TEST(Manager, UnusableFilesAreReplacedWhole) {
  Identity good = Identity::Generate();
  good.device_id = "dev-old";
  good.account_code = "acc-old";
  good.counter = 9;
  // Each variant starts from a good identity and spoils one field, so that field alone must be
  // enough to have the file replaced.
  base::OrderedJson short_seed = *base::ParseOrderedJson(good.Encode());
  // Sound Base64 of 31 bytes: it decodes, and fails on length.
  short_seed["api_seed"] = base::Base64Encode(base::Bytes(31, 1));
  base::OrderedJson bad_tunnel = *base::ParseOrderedJson(good.Encode());
  bad_tunnel["tunnel_key"] = "!!";
  base::OrderedJson counter_text = *base::ParseOrderedJson(good.Encode());
  // The right digits in the wrong type: a string is not accepted as a number.
  counter_text["counter"] = "9";
  base::OrderedJson negative = *base::ParseOrderedJson(good.Encode());
  negative["counter"] = -1;

  // The 20-character prefix breaks off inside the api_seed value, while "[]" and "null" are valid
  // JSON but not objects. Empty text counts as an unusable identity, not as nothing stored.
  const std::vector<std::string> bad = {"",
                                        "not json",
                                        good.Encode().substr(0, 20),
                                        "[]",
                                        "null",
                                        base::Dump(short_seed),
                                        base::Dump(bad_tunnel),
                                        base::Dump(counter_text),
                                        base::Dump(negative)};
  for (const std::string& text : bad) {
    // A new fixture for each text keeps the log count below at one per case.
    Fixture f;
    f.Write(text);
    auto id = f.mgr.Get(f.ctx);
    ASSERT_TRUE(id) << text;
    EXPECT_TRUE(id->valid());
    // Nothing is salvaged: even where just the tunnel key is bad, the readable device id, account
    // code and counter 9 are dropped with it.
    EXPECT_FALSE(id->Registered()) << text;
    EXPECT_EQ(id->account_code, "");
    EXPECT_EQ(id->counter, 0u);
    // The logged size is that of the rejected text, for example 8 for "not json" and 0 for the
    // empty file.
    EXPECT_EQ(f.lines.Count("T4R-174: stored identity is unusable (" + std::to_string(text.size()) +
                            " bytes) → replacing it whole"),
              1)
        << text;
    // The replacement is already on disk when Get returns, so the next read finds the same keys.
    EXPECT_EQ(f.StoredIdentity().Encode(), id->Encode());
  }
}

TEST(Manager, UnknownKeysIgnoredMissingKeysEmpty) {
  Fixture f;
  Identity good = Identity::Generate();
  base::OrderedJson j;
  j["api_seed"] = base::Base64Encode(good.api_seed);
  j["tunnel_key"] = base::Base64Encode(good.tunnel_key);
  // A key the identity doesn't know, holding an array: it must not make the file count as
  // unusable, which would cost the device its keys.
  j["extra"] = {1, 2};
  f.Write(base::Dump(j));
  auto id = f.mgr.Get(f.ctx);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->api_seed, good.api_seed);
  EXPECT_EQ(id->counter, 0u);
  EXPECT_EQ(f.lines.Count("unusable"), 0);
}

// A failed read is not the same as an empty or damaged store. Generating keys here could overwrite
// an identity that is merely out of reach, so Get returns the error instead.
TEST(Manager, UnreadableStoreFailsAndTouchesNothing) {
  Fixture f;
  fs::create_directories(f.file);  // identity.bin is a directory: reading fails
  auto id = f.mgr.Get(f.ctx);
  ASSERT_FALSE(id);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the store.
  EXPECT_EQ(id.error().message().rfind("identity: store unreadable: ", 0), 0u)
      << id.error().message();
  EXPECT_TRUE(fs::is_directory(f.file));
}

TEST(Manager, NextCounterPersistsBeforeReturning) {
  Fixture f;
  Identity id = Identity::Generate();
  id.counter = 41;
  f.Write(id.Encode());
  auto next = f.mgr.Locked(f.ctx, [&] { return f.mgr.NextCounter(); });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 42u);
  EXPECT_EQ(f.StoredIdentity().counter, 42u);

  // From here loads still work and saves fail, so the counter can be read and raised but not
  // stored.
  f.store->refuse = true;
  auto refused = f.mgr.Locked(f.ctx, [&] { return f.mgr.NextCounter(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "identity: counter not persisted: disk full");
  EXPECT_EQ(
      f.lines.Count(
          "T4R-174: signing counter 43 could not be persisted (disk full) → refusing to sign"),
      1);
  // 43 was worked out but neither stored nor returned. The file still says 42, so no number is in
  // use that the file doesn't cover.
  EXPECT_EQ(f.StoredIdentity().counter, 42u);
}

// Adding 1 to the largest value would wrap to 0, below every counter already used, and break the
// strictly increasing order. The call fails and leaves the file alone.
TEST(Manager, ExhaustedCounterIsRefusedNotWrapped) {
  Fixture f;
  Identity id = Identity::Generate();
  id.counter = UINT64_MAX;
  f.Write(id.Encode());
  auto next = f.mgr.Locked(f.ctx, [&] { return f.mgr.NextCounter(); });
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "identity: counter exhausted");
  EXPECT_EQ(f.StoredIdentity().counter, UINT64_MAX);
}

TEST(Manager, ResyncCounterOnlyRaises) {
  Fixture f;
  Identity id = Identity::Generate();
  id.counter = 7;
  f.Write(id.Encode());
  // The counter is raised to 100 itself, not 101: it records the last number used, and NextCounter
  // adds the one, giving 101 below.
  auto up = f.mgr.Locked(f.ctx, [&] { return f.mgr.ResyncCounter(100); });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->was, 7u);
  EXPECT_EQ(up->now, 100u);
  EXPECT_EQ(f.lines.Count("T4R-174: signing counter resync: was=7 server_last=100 now=100"), 1);
  EXPECT_EQ(*f.mgr.Locked(f.ctx, [&] { return f.mgr.NextCounter(); }), 101u);

  // A lower server value changes nothing, because going back to 5 would hand out used numbers
  // again. The call still succeeds and logs the comparison.
  auto down = f.mgr.Locked(f.ctx, [&] { return f.mgr.ResyncCounter(5); });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->was, 101u);
  EXPECT_EQ(down->now, 101u);
  EXPECT_EQ(f.lines.Count("T4R-174: signing counter resync: was=101 server_last=5 now=101"), 1);
  EXPECT_EQ(f.StoredIdentity().counter, 101u);
}

TEST(Manager, RegistrationChanges) {
  Fixture f;
  ASSERT_TRUE(f.mgr.Get(f.ctx));
  ASSERT_TRUE(f.mgr.SetRegistration(f.ctx, "device-0123456789", "acc-1"));
  // The log shows the first ten characters of the device id and an ellipsis, and tells of the
  // account code just that it is present.
  EXPECT_EQ(f.lines.Count("registered: device_id=device-012\u2026 account_code=present"), 1);
  ASSERT_TRUE(f.mgr.SetRegistration(f.ctx, "device-2", ""));  // keeps the stored code
  Identity stored = f.StoredIdentity();
  EXPECT_EQ(stored.device_id, "device-2");
  EXPECT_EQ(stored.account_code, "acc-1");
  // Moves the counter from 0 to 1, so the checks below can tell a kept counter from a reset one.
  ASSERT_TRUE(f.mgr.Locked(f.ctx, [&] { return f.mgr.NextCounter(); }));

  ASSERT_TRUE(f.mgr.ForgetRegistration(f.ctx));
  EXPECT_EQ(f.lines.Count("T4R-174: forgetting device_id=device-2 (server does not know it) — keys "
                          "and account code kept"),
            1);
  // Forgetting clears the device id alone: keys, account code and counter stay, so the same device
  // can register again with its numbering unbroken.
  Identity forgotten = f.StoredIdentity();
  EXPECT_FALSE(forgotten.Registered());
  EXPECT_EQ(forgotten.account_code, "acc-1");
  EXPECT_EQ(forgotten.counter, 1u);
  EXPECT_EQ(forgotten.api_seed, stored.api_seed);

  ASSERT_TRUE(f.mgr.Reset(f.ctx, "409 A_DEVICE_CONFLICT"));
  EXPECT_EQ(
      f.lines.Count("T4R-174: identity reset (409 A_DEVICE_CONFLICT) → new keys, new registration"),
      1);
  // A reset goes further than forgetting: both keys are new, the account code is gone and the
  // counter starts over with the new signing key.
  Identity fresh = f.StoredIdentity();
  EXPECT_NE(fresh.api_seed, stored.api_seed);
  EXPECT_NE(fresh.tunnel_key, stored.tunnel_key);
  EXPECT_EQ(fresh.account_code, "");
  EXPECT_EQ(fresh.counter, 0u);
}

// Keys that couldn't be stored must not be handed out, since the next call would find no file and
// generate different ones.
TEST(Manager, UnwritableStoreFailsCreation) {
  Fixture f;
  f.store->refuse = true;
  auto id = f.mgr.Get(f.ctx);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "identity: store not writable: disk full");
  EXPECT_FALSE(fs::exists(f.file));
}

TEST(Manager, StaleTempFileIsIgnoredAndWritesAreAtomic) {
  Fixture f;
  auto first = f.mgr.Get(f.ctx);
  ASSERT_TRUE(first);
  // A crash between a temp write and its rename leaves a half file under another pid.
  const fs::path stale = f.file.string() + ".tmp999999";
  { std::ofstream(stale) << "{\"api_seed\":\"tru"; }
  auto again = f.mgr.Get(f.ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->api_seed, first->api_seed);
  // Forces a full write while the stale file is present, so the leftover is shown to disturb
  // neither reading nor saving.
  ASSERT_TRUE(f.mgr.Locked(f.ctx, [&] { return f.mgr.NextCounter(); }));
  EXPECT_EQ(f.StoredIdentity().counter, 1u);
  EXPECT_EQ(f.StoredIdentity().api_seed, first->api_seed);
  // Our own temp name never lingers after a write.
  EXPECT_FALSE(fs::exists(f.file.string() + ".tmp" + std::to_string(::getpid())));
}

TEST(Manager, WithoutALockFileTheWorkGoesOnUnderTheMutex) {
  TempDir dir;
  Lines lines;
  fs::create_directories(dir.path() / kSigningLockFile);  // cannot be opened as a file
  Manager mgr(std::make_shared<FileStore>(dir.path() / kIdentityFile),
              dir.path() / kSigningLockFile, lines.Logger());
  ASSERT_TRUE(mgr.Get(base::Context::Background()));
  ASSERT_TRUE(mgr.SetRegistration(base::Context::Background(), "d", ""));
  // One line for Get and one for SetRegistration: the file lock is tried afresh on each operation,
  // and a failure is not remembered.
  EXPECT_EQ(lines.Count("T4R-174: signing lock unavailable ("), 2);
  EXPECT_EQ(lines.Count("— continuing with the in-process lock only"), 2);
}

TEST(Manager, InProcessWaitIsBoundedByTheContext) {
  Fixture f;
  ASSERT_TRUE(f.mgr.Get(f.ctx));
  // Tells the main thread that the holder is inside Locked. Without that wait the main thread
  // could win the mutex and the test would prove nothing.
  std::atomic<bool> inside{false};
  std::thread holder([&] {
    (void)f.mgr.Locked(f.ctx, [&]() -> base::Status {
      inside = true;
      std::this_thread::sleep_for(300ms);
      return {};
    });
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  bool ran = false;
  // The 50 ms allowance runs out well within the holder's 300 ms, so the wait ends by deadline and
  // not by release.
  auto r = f.mgr.Locked(f.ctx.WithTimeout(50ms), [&]() -> base::Status {
    ran = true;
    return {};
  });
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  holder.join();
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r);
  // The context's own text shows that the wait ended at the mutex, which is taken before the file
  // lock.
  EXPECT_EQ(r.error().message(), "identity: signing lock: context deadline exceeded");
}

// Two processes on one state directory: every counter is handed out once.
TEST(Manager, TwoProcessesNeverShareACounter) {
  TempDir dir;
  // Each process builds its own Manager, so the mutexes are separate and just the files in the
  // directory are shared.
  auto make = [&] {
    return std::make_unique<Manager>(std::make_shared<FileStore>(dir.path() / kIdentityFile),
                                     dir.path() / kSigningLockFile, logx::Logger());
  };
  // Creates the identity before forking, so both children count on from the same stored 0.
  ASSERT_TRUE(make()->Get(base::Context::Background()));
  constexpr int kPerProcess = 150;
  int pipes[2][2];
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(::pipe(pipes[k]), 0);
    kids[k] = ::fork();
    if (kids[k] == 0) {
      ::close(pipes[k][0]);
      auto mgr = make();
      for (int i = 0; i < kPerProcess; ++i) {
        auto c = mgr->Locked(base::Context::Background().WithTimeout(10s),
                             [&] { return mgr->NextCounter(); });
        // 0 marks a failed call. The first counter handed out is 1, so the parent can't mistake it
        // for a real one.
        uint64_t v = c ? *c : 0;
        if (::write(pipes[k][1], &v, sizeof v) != sizeof v) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(pipes[k][1]);
  }
  std::set<uint64_t> seen;
  for (int k = 0; k < 2; ++k) {
    uint64_t v;
    int n = 0;
    // The loop ends at end of file, which comes once no process holds the write end. The parent
    // closes its copy before the next fork, so the second child doesn't inherit it.
    while (::read(pipes[k][0], &v, sizeof v) == sizeof v) {
      EXPECT_NE(v, 0u);
      EXPECT_TRUE(seen.insert(v).second) << "counter " << v << " handed out twice";
      ++n;
    }
    ::close(pipes[k][0]);
    EXPECT_EQ(n, kPerProcess);
    int status = 0;
    ::waitpid(kids[k], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 300 distinct values, none of them 0 and the largest 300, can only be 1 to 300: no duplicate
  // and no gap.
  EXPECT_EQ(seen.size(), 2u * kPerProcess);
  EXPECT_EQ(*seen.rbegin(), 2u * kPerProcess);
  auto id = make()->Get(base::Context::Background());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->counter, 2u * kPerProcess);
}

// The other daemon holds signing.lock across a slow request: we give up at our deadline.
TEST(Manager, OtherProcessHoldingTheLockEndsOurWaitAtTheDeadline) {
  TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t kid = ::fork();
  if (kid == 0) {
    ::close(p[0]);
    Manager mgr(std::make_shared<FileStore>(dir.path() / kIdentityFile),
                dir.path() / kSigningLockFile, logx::Logger());
    (void)mgr.Locked(base::Context::Background(), [&]() -> base::Status {
      char c = 'y';
      // Written from inside the operation, so once the parent's read returns, the child is known
      // to hold signing.lock.
      [[maybe_unused]] auto n = ::write(p[1], &c, 1);
      std::this_thread::sleep_for(500ms);
      return {};
    });
    ::_exit(0);
  }
  ::close(p[1]);
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  Lines lines;
  Manager mgr(std::make_shared<FileStore>(dir.path() / kIdentityFile),
              dir.path() / kSigningLockFile, lines.Logger());
  // 100 ms against the child's 500 ms: the deadline passes while the lock is still held.
  auto r = mgr.Get(base::Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "identity: signing lock: lockfile: " + (dir.path() / kSigningLockFile).string() +
                " still held by another holder when the deadline passed");
  // A lock held elsewhere is not an unavailable one. Falling back to the mutex alone here would
  // let two processes sign at once, so the call must fail instead.
  EXPECT_EQ(lines.Count("unavailable"), 0);
  // The same Manager succeeds once the child lets go: a wait that timed out leaves neither lock
  // taken.
  EXPECT_TRUE(mgr.Get(base::Context::Background().WithTimeout(5s)));
  int status = 0;
  ::waitpid(kid, &status, 0);
}

}  // namespace
}  // namespace kelbo::identity
