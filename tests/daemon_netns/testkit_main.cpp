// kelbosvc built with a complete connection kit of the tests' own, so that the whole program
// runs in a namespace: its service address is one the tests control (by default nothing
// answers there) and its trust root signs nothing.
#include "kelbo-engine/cmd/kelbosvc/program.h"

int main(int argc, char** argv) {
  kelbo::kit::Kit kit;
  kit.network_id = "kelbo-netns-test";
  kit.api_base = KELBO_TEST_API_BASE;
  kit.trust_roots = {"VGhlIHRlc3RzJyBvd24gcm9vdDogc2lnbnMgbm90aGk="};
  kit.probe_name = "probe.kelbo.test";
  return kelbo::svc::RunProgram(argc, argv, kit);
}
