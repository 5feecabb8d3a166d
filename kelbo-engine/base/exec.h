// External commands: run by name through a fixed search path, never through a shell, with
// optional text on standard input and standard output and error taken together.
#pragma once

#include <string>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"

namespace kelbo::base {

inline constexpr const char* kCommandPath = "/usr/sbin:/usr/bin:/sbin:/bin";

struct CommandFailed {
  int exit_status = -1;  // -1 when the program could not be started or was killed
  std::string output;    // trimmed combined output
};

// Runs argv[0] found on kCommandPath with argv[1..]. On success returns the trimmed combined
// output. On failure the error reads "<prog> <args joined by blanks>: <process error>: <output>"
// and carries CommandFailed. The child is killed when `ctx` ends.
Result<std::string> RunCommand(const Context& ctx, const std::vector<std::string>& argv,
                               const std::string& stdin_text = "");

// Finds `name` on kCommandPath; empty when absent.
std::string LookPath(const std::string& name);

std::string TrimSpace(const std::string& s);

}  // namespace kelbo::base
