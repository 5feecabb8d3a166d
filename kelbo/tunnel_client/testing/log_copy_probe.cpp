// Asks the daemon at argv[1] for its log tail once, as the application does before sharing the
// logs, and prints the path of the copy; argv[2] stands for the system's temporary directory.
// The other-user tests run it under the uid of the user whose copy it makes.
#include <iostream>

#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/platform.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"

int main(int argc, char** argv) {
  using namespace kelbo;
  if (argc != 3) {
    std::cerr << "usage: log_copy_probe SOCKET TEMPDIR\n";
    return 2;
  }
  toolkit::setTemporaryDirForTesting(std::filesystem::path(argv[2]));
  auto platform = std::make_shared<tunnel_client::ServiceVpnPlatform>(
      tunnel_client::UnixSocketTransport(argv[1]));
  auto copy = platform->vpn2LogPath();
  if (!toolkit::runLoopUntil([&] { return copy.isDone(); }, std::chrono::seconds(20))) {
    std::cerr << "no answer in time\n";
    return 1;
  }
  try {
    std::cout << copy.get().value_or("") << "\n";
  } catch (...) {
    std::cerr << toolkit::describeError(std::current_exception()) << "\n";
    return 1;
  }
  return 0;
}
