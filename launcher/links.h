// Which command-line arguments are links for the running application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelbo::launcher {

// A "kelbo:" link, or an http(s) link whose host is `link_host` (both compared without case).
// Anything else (files, options, other sites) is never forwarded.
bool IsAppLink(std::string_view arg, std::string_view link_host);

// The arguments that are links, in order.
std::vector<std::string> LinksIn(const std::vector<std::string>& args, std::string_view link_host);

}  // namespace kelbo::launcher
