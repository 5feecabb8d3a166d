/*
 * Turns a prompt into its lower-case word; a value outside the enum also gives "none".
 */
#include "kelbo/presentation/update/update_prompts.h"

namespace kelbo::app {

std::string_view toString(UpdatePrompts::Prompt prompt) {
  switch (prompt) {
    case UpdatePrompts::Prompt::none:
      return "none";
    case UpdatePrompts::Prompt::optional:
      return "optional";
    case UpdatePrompts::Prompt::required:
      return "required";
  }
  return "none";
}

}  // namespace kelbo::app
