// The engine's view of the VPN service's API.
#pragma once

#include <string>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/hub/access.h"

namespace kelbo::core {

struct BootstrapAnswer {
  bool not_modified = false;
  std::string envelope;  // the signed catalog envelope, as the service sent it
  std::string etag;
};

class ServiceApi {
 public:
  virtual ~ServiceApi() = default;
  virtual base::Result<BootstrapAnswer> Bootstrap(const base::Context& ctx,
                                                  const std::string& etag) = 0;
  virtual base::Result<hub::Access> Access(const base::Context& ctx) = 0;
  virtual void Release(const base::Context& ctx) = 0;
  virtual base::Result<int> Telemetry(const base::Context& ctx, const std::string& batch_id,
                                      const std::vector<std::string>& lines) = 0;
};

}  // namespace kelbo::core
