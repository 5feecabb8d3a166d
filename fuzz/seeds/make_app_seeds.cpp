// Writes the application fuzzers' seeds with the application's own writers and its test
// doubles: run it with the fuzz directory of the source tree as its argument after a format
// changes, and commit what it writes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/common/scratch.h"
#include "kelbo-engine/base/files.h"
#include "kelbo/core/prefs/preference_store.h"
#include "kelbo/data/auth/testing/identity_double.h"

namespace {

using namespace kelbo;
using nlohmann::json;
namespace fs = std::filesystem;

// The identity double's answers: a sign-in, a token refresh, a refusal, and the cloud
// functions' answers, with ID tokens made the way the double makes them.
void AuthAnswers() {
  const auto token = [](const std::string& uid, bool anonymous, const std::string& email) {
    json claims = {{"user_id", uid},
                   {"sub", uid},
                   {"serial", 1},
                   {"firebase", {{"sign_in_provider", anonymous ? "anonymous" : "password"}}}};
    if (!email.empty()) claims["email"] = email;
    return app::testing::makeIdToken(claims);
  };
  fuzzing::WriteSeed("auth_fuzz_answers", "sign-in.json",
                     json{{"idToken", token("u-1", false, "user@example.com")},
                          {"refreshToken", "r-1"},
                          {"localId", "u-1"},
                          {"email", "user@example.com"},
                          {"expiresIn", "3600"}}
                         .dump());
  fuzzing::WriteSeed(
      "auth_fuzz_answers", "anonymous.json",
      json{{"idToken", token("u-2", true, "")}, {"refreshToken", "r-2"}, {"localId", "u-2"}}
          .dump());
  fuzzing::WriteSeed("auth_fuzz_answers", "refresh.json",
                     json{{"id_token", token("u-1", false, "user@example.com")},
                          {"refresh_token", "r-3"},
                          {"user_id", "u-1"},
                          {"expires_in", 3600}}
                         .dump());
  fuzzing::WriteSeed("auth_fuzz_answers", "refused.json",
                     json{{"error", {{"code", 400}, {"message", "EMAIL_EXISTS"}}}}.dump());
  fuzzing::WriteSeed("auth_fuzz_answers", "auto-login.json",
                     json{{"token", "custom-7"}, {"email", "user@example.com"}}.dump());
  fuzzing::WriteSeed("auth_fuzz_answers", "reset.json", json{{"ok", true}}.dump());
}

// Preference files as the store writes them.
void Preferences() {
  const fs::path& dir = fuzzing::ScratchDir();
  auto store = app::PreferenceStore::Open(dir);
  if (!store->setAll({{"onboarded", true},
                      {"app_locale", std::string("de")},
                      {"selected_server_id", std::string("de-fra-1")},
                      {"launch_count", int64_t{12}},
                      {"recent_countries", std::vector<std::string>{"DE", "NL"}}})) {
    std::exit(1);
  }
  fuzzing::WriteSeed("prefs_fuzz_file", "preferences.json",
                     *base::ReadFile(dir / app::PreferenceStore::kFileName));
}

// The manifests the website double is given in the update tests.
void Manifests() {
  fuzzing::WriteSeed("update_fuzz_manifest", "manifest.json",
                     json{{"minBuild", 100},
                          {"latestBuild", 130},
                          {"latestVersion", "2.4.0"},
                          {"downloadUrl", "https://www.example.com/download/linux"}}
                         .dump());
  fuzzing::WriteSeed(
      "update_fuzz_manifest", "text-builds.json",
      json{{"minBuild", " 0x64 "}, {"latestBuild", "-7"}, {"latestVersion", nullptr}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  return fuzzing::SeedMain(argc, argv, [] {
    AuthAnswers();
    Preferences();
    Manifests();
  });
}
