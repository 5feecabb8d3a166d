// kelbo-app-services: the application's services besides the VPN API, for the demo.
//   kelbo-app-services --work-dir DIR
// Runs in the testbed's internet namespace (kelbo-testbed starts it there), with the server
// certificate and key of the testbed's work directory DIR; the public-IP lookup places the
// nodes of DIR/info.json. Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "testbed/app_services/app_services.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "kelbo-app-services: %s\n", what.c_str());
  return 1;
}

}  // namespace

// A development tool: an exception it does not expect ends it through std::terminate, which
// names the exception; that is the report wanted.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (argc != 3 || std::string(argv[1]) != "--work-dir") {
    std::fputs("usage: kelbo-app-services --work-dir DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[2];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kelbo::testbed::AppServicesOptions o;
  o.cert_path = dir + "/server-cert.pem";
  o.key_path = dir + "/server-key.pem";
  auto info_text = kelbo::base::ReadFile(dir + "/info.json");
  if (!info_text) return Fail(info_text.error().message());
  auto info = kelbo::base::Json::parse(*info_text, nullptr, false);
  if (info.is_discarded() || !info.contains("nodes") || !info["nodes"].is_array())
    return Fail(dir + "/info.json has no node list");
  const std::map<std::string, std::string> names = {
      {"DE", "Germany"}, {"NL", "Netherlands"}, {"US", "United States"}};
  for (const auto& n : info["nodes"]) {
    const std::string code = n.value("country", "");
    auto name = names.find(code);
    o.places[n.value("address", "")] = {name == names.end() ? code : name->second, code,
                                        n.value("city", "")};
  }
  auto services = kelbo::testbed::AppServices::Start(nullptr, o);
  if (!services) return Fail(services.error().message());
  std::printf("kelbo-app-services: serving\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
