// A build without the update check and prompts: nothing to bind.
#include "kelbo/app/root/update_bindings.h"

namespace kelbo::app {

void bindUpdateServices() {}

}  // namespace kelbo::app
