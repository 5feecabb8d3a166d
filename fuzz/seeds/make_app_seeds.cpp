// Writes the application fuzzers' seeds with the application's own writers and its test
// doubles: run it with the fuzz directory of the source tree as its argument after a format
// changes, and commit what it writes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kelbo-engine/base/files.h"
#include "kelbo/data/auth/testing/identity_double.h"
#include "kelbo/data/datasources/local/preference_store.h"

namespace {

using namespace kelbo;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path g_root;

void Write(const std::string& target, const std::string& name, std::string_view bytes) {
  const fs::path dir = g_root / target / "corpus";
  fs::create_directories(dir);
  if (!base::WriteFileAtomic(dir / name, bytes, 0644)) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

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
  Write("auth_fuzz_answers", "sign-in.json",
        json{{"idToken", token("u-1", false, "user@example.com")},
             {"refreshToken", "r-1"},
             {"localId", "u-1"},
             {"email", "user@example.com"},
             {"expiresIn", "3600"}}
            .dump());
  Write("auth_fuzz_answers", "anonymous.json",
        json{{"idToken", token("u-2", true, "")}, {"refreshToken", "r-2"}, {"localId", "u-2"}}
            .dump());
  Write("auth_fuzz_answers", "refresh.json",
        json{{"id_token", token("u-1", false, "user@example.com")},
             {"refresh_token", "r-3"},
             {"user_id", "u-1"},
             {"expires_in", 3600}}
            .dump());
  Write("auth_fuzz_answers", "refused.json",
        json{{"error", {{"code", 400}, {"message", "EMAIL_EXISTS"}}}}.dump());
  Write("auth_fuzz_answers", "auto-login.json",
        json{{"token", "custom-7"}, {"email", "user@example.com"}}.dump());
  Write("auth_fuzz_answers", "reset.json", json{{"ok", true}}.dump());
}

// Preference files as the store writes them.
void Preferences() {
  std::string tmpl = (fs::temp_directory_path() / "kelbo-seeds.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  const fs::path dir(tmpl);
  auto store = app::PreferenceStore::Open(dir);
  if (!store->setAll({{"onboarded", true},
                      {"app_locale", std::string("de")},
                      {"selected_server_id", std::string("de-fra-1")},
                      {"launch_count", int64_t{12}},
                      {"recent_countries", std::vector<std::string>{"DE", "NL"}}})) {
    std::exit(1);
  }
  Write("prefs_fuzz_file", "preferences.json",
        *base::ReadFile(dir / app::PreferenceStore::kFileName));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The manifests the website double is given in the update tests.
void Manifests() {
  Write("update_fuzz_manifest", "manifest.json",
        json{{"minBuild", 100},
             {"latestBuild", 130},
             {"latestVersion", "2.4.0"},
             {"downloadUrl", "https://www.example.com/download/linux"}}
            .dump());
  Write("update_fuzz_manifest", "text-builds.json",
        json{{"minBuild", " 0x64 "}, {"latestBuild", "-7"}, {"latestVersion", nullptr}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <source tree>/fuzz\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  AuthAnswers();
  Preferences();
  Manifests();
  return 0;
}
