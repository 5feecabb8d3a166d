// Small helpers the engine's files share for times and log texts.
#pragma once

#include <chrono>
#include <cstdint>

#include "kelbo-engine/base/text.h"

namespace kelbo::core {

inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The epoch stands for "not set" in the engine's time fields.
inline bool IsSet(std::chrono::system_clock::time_point t) {
  return t.time_since_epoch().count() != 0;
}

using base::Bool;

}  // namespace kelbo::core
