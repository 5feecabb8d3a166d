// Internal to the HTTP client: a GInputStream whose reads pull pieces from a BodySource on the
// main loop, so that a streamed upload is produced only as fast as the connection takes it.
#pragma once

#include <gio/gio.h>

#include <exception>
#include <memory>

#include "kelbo/toolkit/gobject_ptr.h"
#include "kelbo/toolkit/http_types.h"

namespace kelbo::toolkit::detail {

struct UploadFailure {
  std::exception_ptr error;  // the first failure of the source, if any
};

GObjectPtr<GInputStream> makeUploadStream(BodySource source,
                                          std::shared_ptr<UploadFailure> failure);

}  // namespace kelbo::toolkit::detail
