// The checks the account screens make before anything reaches the identity service: the
// e-mail pattern, white-space trimming and the length of a password as the service counts it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelbo::app {

// `text` without white space (ASCII and the Unicode space characters) at either end.
std::string trimWhitespace(std::string_view text);
// Whether `text` begins or ends with white space.
bool hasEdgeWhitespace(std::string_view text);
// Whether an already trimmed address has the shape name@domain.tld, with ASCII letters only.
bool isEmailAddress(std::string_view trimmed);
// The length of UTF-8 `text` in UTF-16 code units (a character outside the Basic Multilingual
// Plane counts as two).
std::size_t utf16Length(std::string_view text);

}  // namespace kelbo::app
