/*
 * Exercises envelope opening from JSON text to the final verdict, using freshly generated keys and
 * a fixed clock. The fixture produces a good envelope, and the tests change a part of it, sign
 * again where the change must get past the signature check, and compare the verdict or the refusal
 * text. Tables cover the refusal reasons, the validity window and the scope rules; separate tests
 * cover skipped entries, duplicate key ids, the order of the expiry and rollback checks, and
 * extreme numbers.
 */
#include "kelbo-engine/contract/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/contract/testing/sealer.h"

namespace kelbo::contract {
namespace {

using testing::EnvelopeDraft;
using testing::KeyPair;
using testing::Working;

// A fixed time keeps the window and expiry results independent of the machine's clock.
constexpr int64_t kNow = 1'750'000'000;
constexpr char kNet[] = "kelbo-test";
constexpr int64_t kDay = 86'400;

// One root, one working key valid around now, a catalog v10 that expires in a week.
struct Fixture {
  // Members are initialized in declaration order, so `root` has to stand before `roots`, which
  // copies its public key.
  KeyPair root = KeyPair::Generate();
  std::vector<base::Bytes> roots{root.public_key};
  Working wk = Working::Make("wk-a", kNet, kNow - kDay, kNow + kDay);
  std::string payload = base::Dump(testing::CatalogDocument(kNet, 10, kNow + 7 * kDay));

  Fixture() { wk.Attest(root); }

  // The signature is made over the fixture's payload. A test that changes `d.payload` afterwards
  // must also replace `d.sigs`, or the envelope is refused at the signature step and never reaches
  // the check under test.
  EnvelopeDraft Draft() const {
    EnvelopeDraft d;
    d.payload = payload;
    d.sigs.push_back(wk.SigJson(payload));
    d.keys.push_back(wk.KeyJson());
    return d;
  }
  // Goes through the JSON text, so these tests cover DecodeEnvelope as well. With last_seen at 0,
  // the fixture's version 10 cannot count as a rollback.
  Opened Open(const EnvelopeDraft& d, int64_t now = kNow, int64_t last_seen = 0) const {
    return OpenCatalog(d.Text(), roots, kNet, now, last_seen);
  }
};

// Gives a readable word on success too, so a failed expectation shows what happened instead.
std::string ErrorText(const Opened& o) { return o.error ? o.error->Text() : "accepted"; }

TEST(OpenEnvelope, AcceptsAGoodEnvelope) {
  Fixture f;
  Opened o = f.Open(f.Draft());
  ASSERT_TRUE(o.Accepted()) << ErrorText(o);
  EXPECT_EQ(o.payload, f.payload);
  EXPECT_EQ(o.head.fmt, "catalog/1");
  EXPECT_EQ(o.head.network_id, kNet);
  EXPECT_EQ(o.head.version, 10);
  EXPECT_EQ(o.head.expires_at, kNow + 7 * kDay);
}

// Every case gets its own fixture, and most of them alter a good draft in one respect, so the
// refusal can be traced to that change.
TEST(OpenEnvelope, RefusalsCarryTheExactTexts) {
  struct Case {
    const char* name;
    std::function<std::string(Fixture&)> envelope;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"truncated",
       [](Fixture& f) {
         auto t = f.Draft().Text();
         return t.substr(0, t.size() / 2);
       },
       "catalog envelope: not JSON: "},
      {"not JSON at all", [](Fixture&) { return std::string("<html>"); },
       "catalog envelope: not JSON: "},
      {"empty", [](Fixture&) { return std::string(); }, "catalog envelope: not JSON: "},
      {"a list", [](Fixture&) { return std::string("[]"); }, "catalog envelope: not JSON: "},
      {"keys of the wrong type",
       [](Fixture& f) {
         // The draft holds its keys as a list, so a value of another type can only be put in after
         // conversion to JSON.
         auto j = f.Draft().Json();
         j["keys"] = "x";
         return base::Dump(j);
       },
       "catalog envelope: not JSON: "},
      {"valid_from as text",
       [](Fixture& f) {
         // A number written as a string is not converted; JsonReader::Int refuses it.
         auto j = f.Draft().Json();
         j["keys"][0]["valid_from"] = "1";
         return base::Dump(j);
       },
       "catalog envelope: not JSON: "},
      {"other fmt",
       [](Fixture& f) {
         auto d = f.Draft();
         d.fmt = "sealed/2";
         return d.Text();
       },
       "catalog envelope: fmt \"sealed/2\""},
      {"no keys",
       [](Fixture& f) {
         auto d = f.Draft();
         d.keys.clear();
         return d.Text();
       },
       "catalog signature: no valid working-key attestation (0 offered)"},
      {"two keys none counting",
       [](Fixture& f) {
         // The two keys fail for different reasons, one signed by an unknown root and one with an
         // undecodable root signature. The number in the text counts the keys offered, whatever
         // their faults.
         auto d = f.Draft();
         d.keys.clear();
         Working other = Working::Make("wk-x", kNet, kNow - kDay, kNow + kDay);
         other.Attest(KeyPair::Generate());  // not one of our roots
         d.keys.push_back(other.KeyJson());
         auto k = f.wk.KeyJson();
         k["root_sig"] = "not base64!";
         d.keys.push_back(k);
         return d.Text();
       },
       "catalog signature: no valid working-key attestation (2 offered)"},
      {"payload not base64",
       [](Fixture& f) {
         // The working key still counts, so the check gets as far as decoding the payload.
         auto d = f.Draft();
         d.payload_b64 = "@@@@";
         return d.Text();
       },
       "catalog envelope: payload is not base64"},
      {"payload signature wrong",
       [](Fixture& f) {
         // The key is known and the signature well formed, but it covers other bytes, so the
         // refusal comes from the verification itself.
         auto d = f.Draft();
         d.sigs = {f.wk.SigJson("another payload")};
         return d.Text();
       },
       "catalog signature: payload signature not verified"},
      {"no sigs",
       [](Fixture& f) {
         auto d = f.Draft();
         d.sigs.clear();
         return d.Text();
       },
       "catalog signature: payload signature not verified"},
      {"signed garbage",
       [](Fixture& f) {
         auto d = f.Draft();
         // The explicit length of 10 is needed because the text starts with a zero byte, at which
         // a plain C string would end. The new signature is valid, so the refusal comes from
         // parsing the payload.
         d.payload = std::string("\x00\xff\x13garbage", 10);
         d.sigs = {f.wk.SigJson(d.payload)};
         return d.Text();
       },
       "catalog payload: not JSON"},
      {"signed document with wrong head types",
       [](Fixture& f) {
         auto d = f.Draft();
         auto doc = testing::CatalogDocument(kNet, 10, kNow + kDay);
         // The document is valid JSON, yet a head field of the wrong type is reported with the
         // same "not JSON" text.
         doc["version"] = "10";
         d.payload = base::Dump(doc);
         d.sigs = {f.wk.SigJson(d.payload)};
         return d.Text();
       },
       "catalog payload: not JSON"},
      {"document fmt",
       [](Fixture& f) {
         auto d = f.Draft();
         auto doc = testing::CatalogDocument(kNet, 10, kNow + kDay);
         doc["fmt"] = "catalog/2";
         d.payload = base::Dump(doc);
         d.sigs = {f.wk.SigJson(d.payload)};
         return d.Text();
       },
       "catalog payload: fmt \"catalog/2\""},
      {"document of another network",
       [](Fixture& f) {
         auto d = f.Draft();
         d.payload = base::Dump(testing::CatalogDocument("other", 10, kNow + kDay));
         d.sigs = {f.wk.SigJson(d.payload)};
         return d.Text();
       },
       "catalog payload: network_id \"other\" is not \"kelbo-test\""},
      {"document naming any network",
       [](Fixture& f) {
         auto d = f.Draft();
         // "*" is accepted in a working key's scope but not as the document's own network.
         d.payload = base::Dump(testing::CatalogDocument("*", 10, kNow + kDay));
         d.sigs = {f.wk.SigJson(d.payload)};
         return d.Text();
       },
       "catalog payload: network_id \"*\" is not \"kelbo-test\""},
      {"expired",
       [](Fixture& f) {
         auto d = f.Draft();
         // The age in the text is the clock minus expires_at, here 90 seconds.
         d.payload = base::Dump(testing::CatalogDocument(kNet, 10, kNow - 90));
         d.sigs = {f.wk.SigJson(d.payload)};
         return d.Text();
       },
       "catalog expired: v10 expired 90s ago"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Opened o = OpenCatalog(c.envelope(f), f.roots, kNet, kNow, 0);
    ASSERT_TRUE(o.error) << c.name;
    // rfind with position 0 matches only at the start, so this is a prefix test. It is all that
    // can be asked of envelope decoding errors, whose tail is the decoder's own wording.
    EXPECT_EQ(ErrorText(o).rfind(c.want, 0), 0u) << c.name << ": " << ErrorText(o);
    // Refusals other than envelope decoding errors must match to the last character. The payload's
    // "not JSON" is among them, as its reason is "payload".
    if (o.error->reason != "envelope" ||
        std::string(c.want).find("not JSON") == std::string::npos) {
      EXPECT_EQ(ErrorText(o), c.want) << c.name;
    }
    if (!o.Expired()) {
      EXPECT_TRUE(o.payload.empty()) << c.name;
    }
    // The refusal is also an error value that callers can look into.
    base::Error e = o.error->ToError();
    EXPECT_EQ(e.message(), ErrorText(o));
    // Stops the test here if the lookup fails, since the next line dereferences the pointer.
    ASSERT_NE(e.As<CatalogError>(), nullptr);
    EXPECT_EQ(e.As<CatalogError>()->reason, o.error->reason);
  }
}

TEST(OpenEnvelope, ExpiredKeepsPayloadAndHead) {
  Fixture f;
  auto d = f.Draft();
  // Version 12 differs from the fixture's 10, so a match below proves that the head was read from
  // this document.
  d.payload = base::Dump(testing::CatalogDocument(kNet, 12, kNow - 5));
  d.sigs = {f.wk.SigJson(d.payload)};
  Opened o = f.Open(d);
  ASSERT_TRUE(o.Expired());
  EXPECT_EQ(o.payload, d.payload);
  EXPECT_EQ(o.head.version, 12);
  EXPECT_EQ(o.error->detail, "v12 expired 5s ago");
}

TEST(OpenEnvelope, WorkingKeyValidityHasOneDayOfSlackEachSide) {
  struct Case {
    int64_t valid_from, valid_to;
    bool counts;
  };
  // Slack is 86400 seconds. A valid_to of kNow - 86400 reaches exactly kNow and counts, while one
  // second earlier falls short; valid_from mirrors this. The last row is a window of zero length,
  // which still holds its single instant.
  const std::vector<Case> cases = {
      {kNow - 10 * kDay, kNow - kDay, true},       // valid_to exactly one day ago
      {kNow - 10 * kDay, kNow - kDay - 1, false},  // one second more
      {kNow + kDay, kNow + 10 * kDay, true},       // valid_from exactly one day ahead
      {kNow + kDay + 1, kNow + 10 * kDay, false}, {kNow, kNow, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Replacing the key drops its attestation, so it must be signed by the root again. Draft()
    // runs after that and picks up the new key for both the signature and the key list.
    f.wk = Working::Make("wk-a", kNet, c.valid_from, c.valid_to);
    f.wk.Attest(f.root);
    Opened o = f.Open(f.Draft());
    EXPECT_EQ(o.Accepted(), c.counts)
        << c.valid_from - kNow << ".." << c.valid_to - kNow << " " << ErrorText(o);
    if (!c.counts) {
      EXPECT_EQ(ErrorText(o), "catalog signature: no valid working-key attestation (1 offered)");
    }
  }
}

TEST(OpenEnvelope, ScopeMustMatchExactly) {
  struct Case {
    const char* artifact;
    const char* network;
    bool counts;
  };
  // Comparison is by exact text: no case folding, trimming or prefix match. "*" is a wildcard only
  // as the whole value, and an empty network matches nothing.
  const std::vector<Case> cases = {
      {"catalog", kNet, true},     {"catalog", "*", true},     {"Catalog", kNet, false},
      {"catalog ", kNet, false},   {"catalogue", kNet, false}, {"", kNet, false},
      {"catalog", "other", false}, {"catalog", "**", false},   {"catalog", "", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.wk = Working::Make("wk-a", c.network, kNow, kNow + kDay, c.artifact);
    f.wk.Attest(f.root);
    EXPECT_EQ(f.Open(f.Draft()).Accepted(), c.counts)
        << "artifact '" << c.artifact << "' network '" << c.network << "'";
  }
}

TEST(OpenEnvelope, BadKeysAreSkippedNotFatal) {
  Fixture f;
  auto d = f.Draft();
  // A key with a 31-byte public key, correctly attested, comes first and is skipped.
  Working short_key = Working::Make("wk-short", kNet, kNow - kDay, kNow + kDay);
  // The public key is part of the attested text, so it is replaced before the root signs. The
  // attestation then verifies, and the length check is what rejects the key.
  short_key.wire.public_key = base::Base64Encode(base::Bytes(31, 7));
  short_key.Attest(f.root);
  // An attestation that does not verify under any root.
  Working forged = Working::Make("wk-forged", kNet, kNow - kDay, kNow + kDay);
  forged.Attest(KeyPair::Generate());
  // The bad entries go in front in both lists, so the loops must step over them to reach the good
  // ones.
  d.keys.insert(d.keys.begin(), {short_key.KeyJson(), forged.KeyJson()});
  d.sigs.insert(d.sigs.begin(), {forged.SigJson(f.payload), short_key.SigJson(f.payload)});
  EXPECT_TRUE(f.Open(d).Accepted());

  // Only the short key: refused, not crashed.
  auto only_short = f.Draft();
  // The draft's signature by wk-a stays, but its key is gone, so the refusal comes before
  // signatures are looked at.
  only_short.keys = {short_key.KeyJson()};
  EXPECT_EQ(ErrorText(f.Open(only_short)),
            "catalog signature: no valid working-key attestation (1 offered)");
}

TEST(OpenEnvelope, RootsOfWrongLengthAreSkippedAndOrderDoesNotMatter) {
  Fixture f;
  // The matching root stands last, behind one of 31 bytes and one that did not sign, so both must
  // be passed over.
  std::vector<base::Bytes> roots = {base::Bytes(31, 1), KeyPair::Generate().public_key,
                                    f.root.public_key};
  EXPECT_TRUE(OpenCatalog(f.Draft().Text(), roots, kNet, kNow, 0).Accepted());
  // With no roots nothing can vouch for a key, so even a good envelope is refused.
  std::vector<base::Bytes> none;
  EXPECT_EQ(ErrorText(OpenCatalog(f.Draft().Text(), none, kNet, kNow, 0)),
            "catalog signature: no valid working-key attestation (1 offered)");
}

TEST(OpenEnvelope, FirstSignatureByUnattestedKeyThenValidOne) {
  Fixture f;
  auto d = f.Draft();
  Working stranger = Working::Make("wk-stranger", kNet, kNow, kNow);
  // The stranger's key is not added to `d.keys`, so its id is not found and the signature is
  // skipped.
  d.sigs.insert(d.sigs.begin(), stranger.SigJson(f.payload));
  auto bad_b64 = f.wk.SigJson(f.payload);
  bad_b64["sig"] = "%%%";
  // Index 1 puts the undecodable signature after the stranger's and before the good one. It uses
  // the known id, so it gets past the key lookup and fails at Base64 decoding.
  d.sigs.insert(d.sigs.begin() + 1, bad_b64);
  EXPECT_TRUE(f.Open(d).Accepted());
}

TEST(OpenEnvelope, LaterKeyWithSameIdReplacesEarlier) {
  Fixture f;
  auto d = f.Draft();
  // A second, different key under the same id: signatures by the first no longer count.
  Working replacement = Working::Make("wk-a", kNet, kNow - kDay, kNow + kDay);
  replacement.Attest(f.root);
  d.keys.push_back(replacement.KeyJson());
  EXPECT_EQ(ErrorText(f.Open(d)), "catalog signature: payload signature not verified");
  // The first signature still fails against the replaced key, and the loop goes on to this one.
  d.sigs.push_back(replacement.SigJson(f.payload));
  EXPECT_TRUE(f.Open(d).Accepted());
}

TEST(OpenEnvelope, RollbackAndExpiryOrder) {
  Fixture f;
  EXPECT_TRUE(f.Open(f.Draft(), kNow, 10).Accepted());  // equal version opens
  EXPECT_TRUE(f.Open(f.Draft(), kNow, 9).Accepted());
  EXPECT_EQ(ErrorText(f.Open(f.Draft(), kNow, 11)), "catalog rollback: v10 is below last seen v11");

  // Expired and older: expiry is reported first, with the payload.
  auto d = f.Draft();
  // Version 3 is also below the last seen 11, so both refusals apply and the order of the checks
  // decides.
  d.payload = base::Dump(testing::CatalogDocument(kNet, 3, kNow - 100));
  d.sigs = {f.wk.SigJson(d.payload)};
  Opened o = f.Open(d, kNow, 11);
  ASSERT_TRUE(o.Expired()) << ErrorText(o);
  EXPECT_EQ(o.error->detail, "v3 expired 100s ago");
  EXPECT_FALSE(o.payload.empty());
}

TEST(OpenEnvelope, HostileNumbersDoNotOverflow) {
  Fixture f;
  // Taking the slack from INT64_MIN or adding it to INT64_MAX would overflow 64-bit arithmetic;
  // the key must simply count as valid.
  f.wk = Working::Make("wk-a", kNet, INT64_MIN, INT64_MAX);
  f.wk.Attest(f.root);
  auto d = f.Draft();
  // The lowest version is also below last_seen 0, but expiry is checked first and wins.
  d.payload = base::Dump(testing::CatalogDocument(kNet, INT64_MIN, INT64_MIN));
  d.sigs = {f.wk.SigJson(d.payload)};
  Opened o = f.Open(d, kNow, 0);
  ASSERT_TRUE(o.Expired()) << ErrorText(o);
  // The true distance is 2^63 + 1750000000 seconds, so the printed age is capped at INT64_MAX.
  EXPECT_EQ(o.error->detail, "v-9223372036854775808 expired 9223372036854775807s ago");
}

TEST(AttestationText, SixFieldsAfterTheTag) {
  // The fields need not form a usable key, because the function only formats them. The last one,
  // root_sig, must not appear in the text, and the negative valid_to keeps its sign.
  WorkingKey k{"id1", "UEs=", {"catalog", "*"}, 5, -6, "sig"};
  EXPECT_EQ(AttestationText(k), "wkey/1\nid1\nUEs=\ncatalog\n*\n5\n-6");
}

}  // namespace
}  // namespace kelbo::contract
