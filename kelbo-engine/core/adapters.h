// The engine's real parts: the service's HTTPS client, the in-process WireGuard tunnel and the
// knock prober over throwaway devices.
#pragma once

#include <memory>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/core/service.h"
#include "kelbo-engine/core/tunnel.h"

namespace kelbo::core {

class Engine;

base::Result<std::shared_ptr<ServiceApi>> MakeServiceApi(Engine& e);
TunnelUpFn DefaultTunnelUp();
ProberFactory DefaultProberFactory(Engine& e);

// Every thread of the process with its state and where it waits, cut at `max` bytes.
std::string DumpTasks(size_t max);

}  // namespace kelbo::core
