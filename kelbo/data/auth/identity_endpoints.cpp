/*
 * Fills IdentityEndpoints from the build settings by position; all four fields are strings, so a
 * swapped order would still compile.
 */
#include "kelbo/data/auth/identity_endpoints.h"

#include "kelbo/data/auth/identity_settings.h"

namespace kelbo::app {

IdentityEndpoints IdentityEndpoints::fromBuild() {
  return IdentityEndpoints{build::kIdentityBase, build::kIdentityTokenBase, build::kIdentityApiKey,
                           build::kCloudFunctionsBase};
}

}  // namespace kelbo::app
