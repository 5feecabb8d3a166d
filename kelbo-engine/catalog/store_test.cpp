/*
 * Runs the store against real files in a temporary directory, with a fake clock and a test sealer
 * whose roots the store is given. The tests seal envelopes with chosen versions and expiry times,
 * pass them through Apply or put them straight on disk, and then look at the results, the file
 * contents and the captured log lines. Messages are compared literally, so a change of wording in
 * the store or in the envelope code fails here.
 */
#include "kelbo-engine/catalog/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/contract/envelope.h"
#include "kelbo-engine/contract/testing/sealer.h"

namespace kelbo::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kNet[] = "kelbo-test";
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86'400;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelbo-catalog-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects log lines in memory. The logger it hands out captures this, so the object must stay in
// place for as long as that logger is used.
struct Lines {
  std::vector<std::pair<logx::Level, std::string>> all;
  logx::Logger Logger() {
    return logx::Logger([this](logx::Level l, const std::string& t) { all.emplace_back(l, t); });
  }
  bool Has(logx::Level level, const std::string& text) const {
    for (const auto& [l, t] : all) {
      if (l == level && t == text) return true;
    }
    return false;
  }
};

// The order of the members matters: dir needs tmp, now needs clock, sealer needs now, and store
// needs all of them. Destruction runs backwards, so the store goes before the clock it refers to,
// and the directory is removed last.
struct Fixture {
  TempDir tmp;
  // This subdirectory does not exist yet, so Apply has to create it and its mode can be checked.
  fs::path dir = tmp.path() / "state";
  base::FakeClock clock;
  // Taken once at the start; it does not follow later calls of clock.Advance.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  contract::testing::Sealer sealer{kNet, now};
  Lines lines;
  Store store{dir, kNet, sealer.Roots(), lines.Logger(), clock};

  // Seals a catalog with nodes n0, n1 and so on, all in DE. A different node count gives a
  // different payload for the same version.
  std::string Envelope(int64_t version, int64_t expires_at, int nodes = 2) const {
    base::OrderedJson list = base::OrderedJson::array();
    for (int i = 0; i < nodes; ++i) {
      list.push_back({{"id", "n" + std::to_string(i)},
                      {"country_iso", "DE"},
                      {"entry_points", {{{"address", "192.0.2.1"}, {"port", 51820}}}}});
    }
    return sealer.SealCatalog(
        version, expires_at,
        {{"api", {{"base_urls", {"https://api.example.test"}}}}, {"nodes", list}});
  }
  std::string Sealed() const { return *base::ReadFile(dir / kSealedFile); }
  std::string Meta() const { return *base::ReadFile(dir / kMetaFile); }
  // Writes a file behind the store's back. A failed ASSERT here ends only Put, not the test that
  // called it.
  void Put(const char* name, std::string_view text) {
    fs::create_directories(dir);
    ASSERT_TRUE(base::WriteFileAtomic(dir / name, text));
  }
};

TEST(Store, ApplyStoresBothFilesAndLoadReadsThem) {
  Fixture f;
  EXPECT_FALSE(f.store.Load());  // nothing cached
  // The extra 59 seconds show that the logged hours are rounded down to 30.
  const std::string env = f.Envelope(5, f.now + 30 * kHour + 59);
  auto applied = f.store.Apply(env, "\"etag-5\"");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ((*applied)->version, 5);
  EXPECT_EQ((*applied)->nodes.size(), 2u);
  EXPECT_TRUE(
      f.lines.Has(logx::kInfo, "catalog v5 applied: 2 nodes, expires in 30h, etag=\"etag-5\""));
  EXPECT_EQ(f.Sealed(), env);  // byte for byte
  EXPECT_EQ(f.Meta(), R"({"etag":"\"etag-5\"","last_seen":5})");
  for (const char* name : {kSealedFile, kMetaFile}) {
    struct stat st {};
    ASSERT_EQ(::stat((f.dir / name).c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = f.store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->catalog->version, 5);
  EXPECT_EQ(loaded->etag, "\"etag-5\"");
  EXPECT_FALSE(loaded->expired);
}

TEST(Store, SameVersionRewritesOlderIsRefusedAndTouchesNothing) {
  Fixture f;
  ASSERT_TRUE(f.store.Apply(f.Envelope(5, f.now + kDay), "a"));
  // A later expiry and a third node make this envelope differ from the first one, so the check on
  // the sealed file proves a rewrite.
  const std::string same = f.Envelope(5, f.now + 2 * kDay, 3);
  ASSERT_TRUE(f.store.Apply(same, "b"));
  EXPECT_EQ(f.Sealed(), same);
  EXPECT_EQ(f.Meta(), R"({"etag":"b","last_seen":5})");

  // Version 4 is still unexpired, so its version is the only ground for refusing it.
  auto older = f.store.Apply(f.Envelope(4, f.now + kDay), "c");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(), "catalog: not newer than the cached one");
  EXPECT_TRUE(IsNotNewer(older.error()));
  EXPECT_TRUE(
      f.lines.Has(logx::kInfo, "response not applied: catalog rollback: v4 is below last seen v5"));
  EXPECT_EQ(f.Sealed(), same);
  EXPECT_EQ(f.Meta(), R"({"etag":"b","last_seen":5})");
}

TEST(Store, RefusedEnvelopesLeaveFilesAsTheyWere) {
  Fixture f;
  const std::string good = f.Envelope(5, f.now + kDay);
  ASSERT_TRUE(f.store.Apply(good, "e"));
  const std::string meta = f.Meta();

  contract::testing::Sealer stranger(kNet, f.now);  // keys our roots never attested
  // Sealed with the right keys, so it gets past the signature and fails only on its content.
  const std::string garbage_payload = f.sealer.Seal("\x01\x02 not a catalog");
  struct Case {
    std::string envelope;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"{\"fmt\":\"sealed/1\",", "T4R-174: catalog rejected: catalog envelope: not JSON: "},
      {f.Envelope(9, f.now - 10), "T4R-174: catalog rejected: catalog expired: v9 expired 10s ago"},
      {stranger.SealCatalog(9, f.now + kDay),
       "T4R-174: catalog rejected: catalog signature: no valid working-key attestation (1 "
       "offered)"},
      {garbage_payload, "T4R-174: catalog rejected: catalog payload: not JSON"},
  };
  // The cases that carry a version use 9, above the last seen 5, so that none of them can be
  // refused as a rollback.
  for (const Case& c : cases) {
    auto r = f.store.Apply(c.envelope, "x");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().As<contract::CatalogError>(), nullptr) << r.error().message();
    EXPECT_FALSE(IsNotNewer(r.error()));
    EXPECT_EQ(f.lines.all.back().first, logx::kError);
    // rfind with position 0 tests for a prefix, which leaves the end of the message, such as the
    // JSON parser's own detail, open.
    EXPECT_EQ(f.lines.all.back().second.rfind(c.log, 0), 0u) << f.lines.all.back().second;
    EXPECT_EQ(f.Sealed(), good);
    EXPECT_EQ(f.Meta(), meta);
  }

  // Verified and well-headed but the body has the wrong shape: the parse error, nothing stored.
  const std::string bad_nodes = f.sealer.SealCatalog(9, f.now + kDay, {{"nodes", "many"}});
  auto r = f.store.Apply(bad_nodes, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("catalog: payload does not decode: ", 0), 0u);
  EXPECT_EQ(f.Sealed(), good);
  EXPECT_EQ(f.Meta(), meta);
}

TEST(Store, ExpiredCacheLoadsMarkedUntilNoKeyIsValid) {
  Fixture f;
  ASSERT_TRUE(f.store.Apply(f.Envelope(6, f.now + kHour), "e6"));
  // Past expiry, working key (valid 30 days) still within validity.
  f.clock.Advance(std::chrono::seconds(kHour + 20));
  auto loaded = f.store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->expired);
  EXPECT_EQ(loaded->catalog->api.base_urls, std::vector<std::string>{"https://api.example.test"});
  EXPECT_TRUE(f.lines.Has(logx::kWarn,
                          "cached catalog v6 expired 20s ago → usable for API addresses only"));

  // Applying an expired catalog is refused though.
  EXPECT_FALSE(f.store.Apply(f.Envelope(7, f.now + kHour), "e7"));

  // Past the key's validity and its day of slack: ignored as not verifying.
  f.clock.Advance(std::chrono::seconds(31 * kDay));
  EXPECT_FALSE(f.store.Load());
  EXPECT_TRUE(f.lines.Has(logx::kWarn,
                          "cached catalog does not verify (catalog signature: no valid working-key "
                          "attestation (1 offered)) → ignoring it"));
}

TEST(Store, CachedCatalogIsNotHeldAgainstRollback) {
  Fixture f;
  ASSERT_TRUE(f.store.Apply(f.Envelope(3, f.now + kDay), "e3"));
  // A last_seen of 99 would make Apply refuse version 3; Load must return it all the same, and
  // with its ETag.
  f.Put(kMetaFile, R"({"etag":"e3","last_seen":99})");
  auto loaded = f.store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->catalog->version, 3);
  EXPECT_EQ(loaded->etag, "e3");
}

// Covers an empty file, cut-off JSON, a wrong top-level type and wrong field types. In the cases
// with the ETag "x" only last_seen is bad, yet the ETag must read as empty too.
TEST(Store, MalformedMetaReadsAsEmpty) {
  for (const char* meta : {"", "{", "[]", R"({"etag":5,"last_seen":3})",
                           R"({"etag":"x","last_seen":"3"})", R"({"etag":"x","last_seen":1.5})"}) {
    Fixture f;
    const std::string env = f.Envelope(2, f.now + kDay);
    ASSERT_TRUE(f.store.Apply(env, "orig"));
    f.Put(kMetaFile, meta);
    auto loaded = f.store.Load();
    ASSERT_TRUE(loaded) << meta;
    EXPECT_EQ(loaded->etag, "") << meta;
    EXPECT_EQ(f.Meta(), meta);  // Load never writes
    EXPECT_EQ(f.Sealed(), env);
    // Apply reads last seen 0: version 1 is accepted and both files are rewritten.
    ASSERT_TRUE(f.store.Apply(f.Envelope(1, f.now + kDay), "new")) << meta;
    // The sealed file held version 2 until now, which shows that the floor comes from the meta
    // file alone.
    EXPECT_EQ(f.Meta(), R"({"etag":"new","last_seen":1})");
  }
}

// The first file fails when the envelope is opened, the second only when its payload is parsed.
// Each check reads the newest log line, so it has to follow its own Load directly.
TEST(Store, CorruptCacheIsIgnored) {
  Fixture f;
  f.Put(kSealedFile, "{\"fmt\":\"sea");
  EXPECT_FALSE(f.store.Load());
  EXPECT_EQ(f.lines.all.back().second.rfind(
                "cached catalog does not verify (catalog envelope: not JSON: ", 0),
            0u);

  // Verifies but the body does not parse.
  f.Put(kSealedFile, f.sealer.SealCatalog(1, f.now + kDay, {{"nodes", 5}}));
  EXPECT_FALSE(f.store.Load());
  EXPECT_EQ(f.lines.all.back().second.rfind(
                "cached catalog does not parse (catalog: payload does not decode: ", 0),
            0u);
}

TEST(Store, StaleTempFilesDoNotDisturbTheStore) {
  Fixture f;
  const std::string env = f.Envelope(4, f.now + kDay);
  ASSERT_TRUE(f.store.Apply(env, "e4"));
  // A crash after a temp write: half files under another pid's names.
  { std::ofstream(f.dir.string() + "/" + kSealedFile + ".tmp999999") << "{\"fmt\":"; }
  { std::ofstream(f.dir.string() + "/" + kMetaFile + ".tmp999999") << "{\"last_se"; }
  auto loaded = f.store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->catalog->version, 4);
  EXPECT_EQ(loaded->etag, "e4");
  ASSERT_TRUE(f.store.Apply(f.Envelope(5, f.now + kDay), "e5"));
  EXPECT_EQ(f.Meta(), R"({"etag":"e5","last_seen":5})");
  // The temp file of this process must be gone after a successful Apply; only the planted names of
  // the other pid may remain.
  EXPECT_FALSE(
      fs::exists(f.dir.string() + "/" + kSealedFile + ".tmp" + std::to_string(::getpid())));
}

// A regular file in place of the directory makes Apply fail even when the tests run as root, where
// permission bits would not stop it. The envelope itself is good, so the error comes from the disk
// step.
TEST(Store, UnwritableStateDirectoryFailsApply) {
  Fixture f;
  fs::create_directories(f.dir.parent_path());
  { std::ofstream(f.dir) << "a file where the directory should be"; }
  auto r = f.store.Apply(f.Envelope(1, f.now + kDay), "e");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsNotNewer(r.error()));
}

}  // namespace
}  // namespace kelbo::catalog
