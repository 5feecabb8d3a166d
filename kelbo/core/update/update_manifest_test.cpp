/*
 * Checks the decoding of the update manifest from the integer text up to the whole document. Build
 * fields are lenient and fall back to 0, a text field of the wrong type refuses the document, and
 * an unusable download address is replaced by the website's page. The tables give each input with
 * its expected result, and the failing input is printed.
 */
#include "kelbo/core/update/update_manifest.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelbo::app {
namespace {

using Json = nlohmann::json;
// No trailing slash, because fromJson appends "/download/linux" directly.
constexpr const char* kBase = "https://site.test";

// The limits matter most. Digits are accumulated as a negative number, so "9223372036854775808"
// first reaches the smallest 64-bit value and is refused only because it has no minus sign; with
// one, the same digits are accepted. "0x8000000000000000" ends the same way. "0x" alone is too
// short to count as a prefix, so it is read as decimal and fails at the x.
TEST(ParseBuildInteger, AcceptsWhatTheManifestAndBuildNumberMayHold) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"120", 120},
      {"  120\t\n", 120},
      {"+7", 7},
      {"-7", -7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1.2.0", std::nullopt},
      {"4.2", std::nullopt},
      {"12a", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"1 2", std::nullopt},
      {"0xG", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBuildInteger(c.text), c.want) << '"' << c.text << '"';
}

TEST(UpdateManifest, ReadsTheFourKeysAndIgnoresTheRest) {
  auto m = UpdateManifest::fromJson(Json::parse(R"({"minBuild":100,"latestBuild":130,
      "latestVersion":"2.4.0","downloadUrl":"https://dl.test/kelbo.deb","extra":[1,2]})"),
                                    kBase);
  EXPECT_EQ(m.minBuild, 100);
  EXPECT_EQ(m.latestBuild, 130);
  EXPECT_EQ(m.latestVersion, "2.4.0");
  EXPECT_EQ(m.downloadUrl, "https://dl.test/kelbo.deb");
  EXPECT_EQ(m.toString(), "UpdateManifest(min=100 latest=130 version=2.4.0)");
}

// Only JSON integers and strings can give a number. 100.0 and 1e2 are whole in value but parse as
// floating point, so they read as 0. 18446744073709551615 is stored as unsigned and exceeds the
// signed range, so it also gives 0 instead of wrapping to -1.
TEST(UpdateManifest, BuildFieldsOfOtherTypesAreReadByTheirText) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {R"("121")", 121},
      {R"(" 121 ")", 121},
      {R"("0x10")", 16},
      {"100.0", 0},
      {"1e2", 0},
      {R"("4.2")", 0},
      {"true", 0},
      {"null", 0},
      {"[100]", 0},
      {R"({"a":1})", 0},
      {"-5", -5},
      {R"("")", 0},
      {"18446744073709551615", 0},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON under both keys, so quotes in the table decide whether
    // it is a string or a number.
    auto doc = Json::parse(std::string(R"({"minBuild":)") + c.value + R"(,"latestBuild":)" +
                           c.value + "}");
    auto m = UpdateManifest::fromJson(doc, kBase);
    EXPECT_EQ(m.minBuild, c.want) << c.value;
    EXPECT_EQ(m.latestBuild, c.want) << c.value;
  }
  auto empty = UpdateManifest::fromJson(Json::object(), kBase);
  EXPECT_EQ(empty.minBuild, 0);
  EXPECT_EQ(empty.latestBuild, 0);
  EXPECT_EQ(empty.latestVersion, "");
}

TEST(UpdateManifest, MissingEmptyOrNonWebDownloadAddressFallsBackToTheDownloadPage) {
  // Each address fails for its own reason: no scheme, a scheme other than http and https, an empty
  // host, or a port that is not a number. The javascript case needs the j delimiter because its
  // text contains the sequence that would end a plain raw string.
  for (const char* doc :
       {R"({})", R"({"downloadUrl":null})", R"({"downloadUrl":""})",
        R"({"downloadUrl":"file:///home/user/.ssh"})", R"({"downloadUrl":"--help"})",
        R"({"downloadUrl":"smb://host/share"})", R"j({"downloadUrl":"javascript:alert(1)"})j",
        R"({"downloadUrl":"https:///nohost"})", R"({"downloadUrl":"/download/linux"})",
        R"({"downloadUrl":"http://x.test:port/"})"}) {
    EXPECT_EQ(UpdateManifest::fromJson(Json::parse(doc), kBase).downloadUrl,
              "https://site.test/download/linux")
        << doc;
  }
  // The scheme is compared without regard to case, and the address is kept exactly as written, not
  // normalised.
  EXPECT_EQ(
      UpdateManifest::fromJson(Json::parse(R"({"downloadUrl":"HTTP://dl.test/k?v=2"})"), kBase)
          .downloadUrl,
      "HTTP://dl.test/k?v=2");
}

// A null text key counts as absent, but a document that is itself null is not an object and is
// refused.
TEST(UpdateManifest, TextKeysOfAnotherTypeOrANonObjectRefuseTheWholeDocument) {
  for (const char* doc :
       {R"({"latestVersion":2.4})", R"({"latestVersion":{"x":1}})", R"({"downloadUrl":1})",
        R"({"downloadUrl":["https://x"]})", R"({"downloadUrl":false})", "[]", R"([{"minBuild":1}])",
        R"("text")", "42", "null"}) {
    EXPECT_THROW(UpdateManifest::fromJson(Json::parse(doc), kBase), UpdateManifestError) << doc;
  }
}

TEST(UpdateStatus, TextFormAndTheAllFalseStatus) {
  UpdateStatus s{.required = false,
                 .available = true,
                 .latestBuild = 130,
                 .latestVersion = "2.4.0",
                 .downloadUrl = "https://x"};
  // The text form shows the version as latest; the build number and the address do not appear in
  // it.
  EXPECT_EQ(s.toString(), "UpdateStatus(required=false available=true latest=2.4.0)");
  const auto none = UpdateStatus::allFalse();
  EXPECT_FALSE(none.required);
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.latestBuild, 0);
  EXPECT_EQ(none.latestVersion, "");
  EXPECT_EQ(none.downloadUrl, "");
}

}  // namespace
}  // namespace kelbo::app
