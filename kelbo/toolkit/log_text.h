// Small pieces of the diagnostic log's lines, written the same way by every component.
#pragma once

#include <string>

namespace kelbo::toolkit {

// "true" or "false", as the log lines show a flag.
inline std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace kelbo::toolkit
