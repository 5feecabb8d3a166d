// What the application's root needs of the update prompts: which prompt is shown, its changes,
// dismissing the optional one and running the check. The prompts' own state holder is
// registered in getIt under this interface as well.
#pragma once

#include <string>
#include <string_view>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class UpdatePrompts {
 public:
  enum class Prompt { none, optional, required };

  virtual ~UpdatePrompts() = default;
  virtual Prompt prompt() const = 0;
  // The prompt of every state the holder emits from now on.
  virtual toolkit::Stream<Prompt> prompts() const = 0;
  virtual void dismiss() = 0;
  virtual toolkit::Future<void> check(std::string trigger, bool refreshConfig) = 0;
};

// "none", "optional", "required".
std::string_view toString(UpdatePrompts::Prompt prompt);

}  // namespace kelbo::app
