// kelbo-api-double: serves the local double of the service API for the demo.
//   kelbo-api-double --catalog FILE [--network-id ID] [--listen ADDR] [--port N] [--keys FILE]
//                    [--ca-out FILE] [--kit-out FILE]
// Prints one JSON line with the port, base address, network id, CA and trust roots, then
// serves until SIGINT or SIGTERM. The tenant key never goes to standard output: it is written
// only to --kit-out (mode 0600), beside the roots, for building a daemon against the double.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "testbed/api/api_double.h"

namespace {

using kelbo::base::Json;

int Usage() {
  std::fprintf(
      stderr,
      "usage: kelbo-api-double --catalog FILE [--network-id ID] [--listen ADDR] [--port N] "
      "[--keys FILE] [--ca-out FILE] [--kit-out FILE]\n");
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "kelbo-api-double: %s\n", what.c_str());
  return 1;
}

}  // namespace

// A development tool: an exception it does not expect ends it through std::terminate, which
// names the exception; that is the report wanted.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  std::string catalog_path, network_id = "kelbo-test", keys_path, ca_out, kit_out;
  std::string listen = "127.0.0.1";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--catalog") {
      catalog_path = v;
    } else if (a == "--network-id") {
      network_id = v;
    } else if (a == "--listen") {
      listen = v;
    } else if (a == "--port") {
      try {
        port = std::stoi(v);
      } catch (...) {
        return Usage();
      }
      if (port < 0 || port > 65535) return Usage();
    } else if (a == "--keys") {
      keys_path = v;
    } else if (a == "--ca-out") {
      ca_out = v;
    } else if (a == "--kit-out") {
      kit_out = v;
    } else {
      return Usage();
    }
  }
  if (catalog_path.empty()) return Usage();

  auto text = kelbo::base::ReadFile(catalog_path);
  if (!text) return Fail(text.error().message());
  auto spec = kelbo::testbed::ParseCatalogSpec(*text);
  if (!spec) return Fail(spec.error().message());

  kelbo::testbed::ApiDoubleOptions opts;
  opts.network_id = network_id;
  opts.port = port;
  opts.listen_address = listen;
  if (!keys_path.empty()) {
    // Keeping the keys across runs keeps a daemon built against them valid.
    auto stored = kelbo::base::ReadFile(keys_path);
    if (stored) {
      auto keys = kelbo::testbed::DoubleKeys::FromJson(*stored);
      if (!keys) return Fail(keys_path + ": " + keys.error().message());
      opts.keys = *keys;
    } else if (stored.error().Is<kelbo::base::FileMissing>()) {
      opts.keys = kelbo::testbed::DoubleKeys::Generate();
      if (auto st = kelbo::base::WriteFileAtomic(keys_path, opts.keys->ToJson(), 0600); !st) {
        return Fail(st.error().message());
      }
    } else {
      return Fail(stored.error().message());
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto dbl = kelbo::testbed::ApiDouble::Start(opts);
  if (!dbl) return Fail(dbl.error().message());
  if (auto st = (*dbl)->SetCatalog(*spec); !st) return Fail(st.error().message());

  if (!ca_out.empty()) {
    if (auto st = kelbo::base::WriteFileAtomic(ca_out, (*dbl)->CaPem(), 0644); !st) {
      return Fail(st.error().message());
    }
  }
  if (!kit_out.empty()) {
    auto [a, b] = (*dbl)->TenantKeyHalves();
    Json kit{{"network_id", (*dbl)->NetworkId()},
             {"api_base", (*dbl)->BaseUrl()},
             {"trust_roots", (*dbl)->TrustRootsBase64()},
             {"tenant_key_a", kelbo::base::Base64Encode(a)},
             {"tenant_key_b", kelbo::base::Base64Encode(b)}};
    if (auto st = kelbo::base::WriteFileAtomic(kit_out, kelbo::base::Dump(kit), 0600); !st) {
      return Fail(st.error().message());
    }
  }

  Json info{{"port", (*dbl)->Port()},
            {"base_url", (*dbl)->BaseUrl()},
            {"network_id", (*dbl)->NetworkId()},
            {"trust_roots", (*dbl)->TrustRootsBase64()},
            {"etag", (*dbl)->ETag()},
            {"ca_pem", (*dbl)->CaPem()}};
  std::printf("%s\n", kelbo::base::Dump(info).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*dbl)->Stop();
  return 0;
}
