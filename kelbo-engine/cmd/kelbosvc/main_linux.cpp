// kelbosvc: the root daemon, built with this build's connection kit.
#include "kelbo-engine/cmd/kelbosvc/program.h"

int main(int argc, char** argv) {
  return kelbo::svc::RunProgram(argc, argv, kelbo::kit::BuildKit());
}
