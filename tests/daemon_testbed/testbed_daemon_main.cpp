// kelbosvc with the kit of the local test service's configuration: it trusts the catalogs that
// a testbed started from the same configuration signs, and calls that testbed's API double.
#include <cstdio>

#include "kelbo-engine/cmd/kelbosvc/program.h"
#include "testbed/service/testbed_config.h"

int main(int argc, char** argv) {
  auto config = kelbo::testbed::LoadTestbedConfig(KELBO_TESTBED_CONFIG);
  if (!config) {
    std::fprintf(stderr, "kelbosvc: %s\n", config.error().message().c_str());
    return 1;
  }
  return kelbo::svc::RunProgram(argc, argv, config->Kit());
}
