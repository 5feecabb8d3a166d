/*
 * Pins the exact bytes and signatures of the test bed's API: the attestation and request texts,
 * the sealed envelope, the decimal headers, the HTTP date and the catalog document. Fixed seeds,
 * times and literal strings stand in for live input, so a changed separator or default shows up as
 * a failed comparison. The envelope test plays the client's part, rebuilding each signed text from
 * the JSON it received before verifying.
 */
#include <gtest/gtest.h>

#include "kelbo-engine/base/json.h"
#include "testbed/api/catalog_spec.h"
#include "testbed/api/request_auth.h"
#include "testbed/api/sealer.h"

namespace kelbo::testbed {
namespace {

using base::Json;

// A repeated fill byte gives a repeatable key, and different fills give different keys, so a test
// can tell the first root from the second.
Ed25519Key Key(uint8_t fill) { return *Ed25519Key::FromSeed(base::Bytes(32, fill)); }

TEST(Sealer, AttestationTextHasSevenLinesAndNoTrailingNewline) {
  EXPECT_EQ(AttestationText("wk-1", "PUB=", "catalog", "net", 10, 20),
            "wkey/1\nwk-1\nPUB=\ncatalog\nnet\n10\n20");
}

TEST(Sealer, EnvelopeVerifiesWithTheFirstRootAndTheWorkingKey) {
  // The artifact is left out on purpose of this list, so the scope check below also covers the
  // default, "catalog".
  WorkingKey wk{
      .key_id = "wk-a", .key = Key(3), .network_id = "net", .valid_from = 100, .valid_to = 200};
  Sealer sealer({Key(1), Key(2)}, wk);
  std::string payload = R"({"fmt":"catalog/1"})";
  auto env = base::ParseJson(sealer.Seal(payload));
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["fmt"], "sealed/1");
  EXPECT_EQ(base::ToString(*base::Base64Decode((*env)["payload"].get<std::string>())), payload);

  const Json& key = (*env)["keys"][0];
  EXPECT_EQ(key["scope"]["artifact"], "catalog");
  EXPECT_EQ(key["scope"]["network_id"], "net");
  // The key id, public key and validity times come from the parsed envelope rather than from wk,
  // which proves that the entry carries what is needed to rebuild the attested text.
  std::string text = AttestationText(key["key_id"], key["public_key"], "catalog", "net",
                                     key["valid_from"], key["valid_to"]);
  auto root = base::Base64Decode(sealer.TrustRootsBase64()[0]);
  auto root_sig = base::Base64Decode(key["root_sig"].get<std::string>());
  EXPECT_TRUE(Ed25519Verify(*root, base::AsBytes(text), *root_sig));
  auto other_root = base::Base64Decode(sealer.TrustRootsBase64()[1]);
  // The same text and signature must fail under the second root, which shows that the first one
  // signed.
  EXPECT_FALSE(Ed25519Verify(*other_root, base::AsBytes(text), *root_sig));

  const Json& sig = (*env)["sigs"][0];
  EXPECT_EQ(sig["key_id"], "wk-a");
  auto pub = base::Base64Decode(key["public_key"].get<std::string>());
  auto psig = base::Base64Decode(sig["sig"].get<std::string>());
  EXPECT_TRUE(Ed25519Verify(*pub, base::AsBytes(payload), *psig));
  // One added space is enough to break the signature, so it covers the exact payload bytes.
  EXPECT_FALSE(Ed25519Verify(*pub, base::AsBytes(payload + " "), *psig));
}

TEST(RequestAuth, CanonicalTextOfATelemetryPost) {
  std::string text = CanonicalRequestText("POST", "/v1/telemetry", "{}", 1700000000, "N", 7);
  // The third line of the expected text is the SHA-256 of the two-byte body "{}"; the body itself
  // does not appear.
  EXPECT_EQ(text,
            "req/1\nPOST\n/v1/telemetry\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\n"
            "1700000000\nN\n7");
}

TEST(RequestAuth, HttpDateIsThePreferredForm) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(RequestAuth, DecimalHeadersTakeDigitsOnly) {
  EXPECT_EQ(ParseCounter("18446744073709551615"), UINT64_MAX);
  // The last value is UINT64_MAX plus one. It has 20 digits like the maximum, so it passes the
  // length and digit checks and fails only on overflow.
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "0x10", "18446744073709551616"}) {
    EXPECT_FALSE(ParseCounter(bad)) << bad;
  }
  EXPECT_EQ(ParseUnixSeconds("1700000000"), 1700000000);
}

TEST(CatalogSpec, DescriptionRoundTripsIntoTheDocument) {
  auto spec = ParseCatalogSpec(R"({
    "version": 7, "ttl_sec": 600,
    "nodes": [
      {"id": "de-1", "public_key": "K1", "country_iso": "de", "city": "Berlin",
       "tags": ["leave"], "entry_points": [{"address": "203.0.113.5", "port": 51820}],
       "tls": {"address": "203.0.113.5", "port": 443, "sha256": "ab"}},
      {"id": "nl-1", "public_key": "K2", "country_iso": "NL", "weight": 300,
       "entry_points": [{"address": "203.0.113.6", "port": 51821, "path": "", "transport": "udp"}]}
    ],
    "multihop_pairs": [{"entry_node": "nl-1", "exit_node": "de-1", "entry_port": 51900}]
  })");
  ASSERT_TRUE(spec) << spec.error().message();
  auto doc = base::ParseJson(CatalogDocument(
      *spec, {.network_id = "net", .now = 1000, .base_url = "https://b", .address = "a:1"}));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["fmt"], "catalog/1");
  EXPECT_EQ((*doc)["network_id"], "net");
  EXPECT_EQ((*doc)["version"], 7);
  EXPECT_EQ((*doc)["issued_at"], 1000);
  // Expiry is the given now plus ttl_sec: 1000 + 600 = 1600.
  EXPECT_EQ((*doc)["expires_at"], 1600);
  EXPECT_EQ((*doc)["api"]["base_urls"], Json::array({"https://b"}));
  EXPECT_EQ((*doc)["api"]["addresses"], Json::array({"a:1"}));
  const Json& n0 = (*doc)["nodes"][0];
  EXPECT_FALSE(n0.contains("weight"));
  EXPECT_EQ(n0["tags"], Json::array({"leave"}));
  // The first node gives no path and gets "wg", while the second gives an empty path and keeps it,
  // so absent and empty are different cases.
  EXPECT_EQ(n0["entry_points"][0]["path"], "wg");
  EXPECT_EQ(n0["entry_points"][0]["transport"], "udp");
  EXPECT_EQ(n0["tls"]["port"], 443);
  EXPECT_EQ((*doc)["nodes"][1]["weight"], 300);
  EXPECT_EQ((*doc)["nodes"][1]["entry_points"][0]["path"], "");
  EXPECT_FALSE((*doc)["nodes"][1].contains("tls"));
  EXPECT_EQ((*doc)["multihop_pairs"][0]["entry_port"], 51900);
}

TEST(CatalogSpec, ExplicitApiListsAreKeptEvenWhenEmpty) {
  auto spec = ParseCatalogSpec(R"({"api": {"base_urls": [], "addresses": ["x:1"]}})");
  ASSERT_TRUE(spec);
  auto doc = base::ParseJson(CatalogDocument(*spec, {.network_id = "n", .base_url = "https://b"}));
  // base_url is a fallback for a missing list only; an explicit empty list is not filled from it.
  EXPECT_EQ((*doc)["api"]["base_urls"], Json::array());
  EXPECT_EQ((*doc)["api"]["addresses"], Json::array({"x:1"}));
}

TEST(CatalogSpec, BadDescriptionsAreClearErrors) {
  // In order: text that does not parse, a list at the top level, nodes as an object, a version
  // given as text, a node without an id, and a port given as text.
  for (const char* text : {"not json", "[]", R"({"nodes": {}})", R"({"version": "7"})",
                           R"({"nodes": [{"public_key": "K"}]})",
                           R"({"nodes": [{"id": "x", "entry_points": [{"port": "51820"}]}]})"}) {
    auto spec = ParseCatalogSpec(text);
    ASSERT_FALSE(spec) << text;
    EXPECT_TRUE(spec.error().message().starts_with("catalog spec: ")) << spec.error().message();
  }
}

}  // namespace
}  // namespace kelbo::testbed
