// What the engine hands the platform when it needs the tunnel interface.
#pragma once

#include <string>
#include <vector>

namespace kelbo::core {

struct TunSettings {
  std::string Address;           // the grant's tunnel address, used as a /32
  std::vector<std::string> DNS;  // the grant's resolver addresses
  int MTU = 1280;
};

}  // namespace kelbo::core
