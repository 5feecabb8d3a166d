// Puts the update check and the update prompts behind the small
// interfaces that the root and the splash use (UpdatePrompts, StartupUpdateCheck). The prompts'
// state holder is registered here when nothing registered it before.
#pragma once

namespace kelbo::app {

void bindUpdateServices();

}  // namespace kelbo::app
