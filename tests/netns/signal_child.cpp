// The child of the harness's signal test: makes a namespace with a process in it, says which
// (the namespace's name and the process's pid, one a line, in the file given), then dies by the
// signal given. The harness's own handlers must remove both on the way out.
//
//   netns_signal_child <signal number> <output file>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/netns/netns.h"
#include "tests/netns/process.h"

int main(int argc, char** argv) {
  using namespace kelbo::netns_testing;
  if (argc != 3) {
    std::fprintf(stderr, "usage: netns_signal_child <signal number> <output file>\n");
    return 2;
  }
  auto ns = Netns::Create("sig");
  if (!ns) {
    std::fprintf(stderr, "netns_signal_child: %s\n", ns.error().what());
    return 1;
  }
  SpawnOptions opts;
  opts.ns = &*ns;
  auto sleeper = Process::Spawn({"sleep", "600"}, opts);
  if (!sleeper) {
    std::fprintf(stderr, "netns_signal_child: %s\n", sleeper.error().what());
    return 1;
  }
  std::ofstream(argv[2]) << ns->name() << "\n" << sleeper->pid() << "\n" << std::flush;
  std::raise(std::atoi(argv[1]));
  std::_Exit(3);  // reached only when the signal was ignored
}
