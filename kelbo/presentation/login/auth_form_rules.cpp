#include "kelbo/presentation/login/auth_form_rules.h"

#include <array>
#include <regex>

namespace kelbo::app {

namespace {

// White space as the identity service's clients trim it: ASCII blanks and controls plus the
// Unicode space separators, written as UTF-8.
constexpr std::array<std::string_view, 20> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\uFEFF"};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white space that `text` starts with (one character), 0 when none.
std::size_t spaceAtStart(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (std::string_view s : kWideSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return 0;
}

std::size_t spaceAtEnd(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (std::string_view s : kWideSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return 0;
}

const std::regex& emailPattern() {
  // Made once, on first use.
  static const std::regex pattern("^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$",
                                  std::regex::ECMAScript);
  return pattern;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  for (std::size_t n; (n = spaceAtStart(text)) != 0;) text.remove_prefix(n);
  for (std::size_t n; (n = spaceAtEnd(text)) != 0;) text.remove_suffix(n);
  return std::string(text);
}

bool hasEdgeWhitespace(std::string_view text) {
  return spaceAtStart(text) != 0 || spaceAtEnd(text) != 0;
}

bool isEmailAddress(std::string_view trimmed) {
  // Addresses are short; a long text cannot be one and is not worth the matcher's time.
  constexpr std::size_t kLongest = 320;
  if (trimmed.size() > kLongest) return false;
  return std::regex_match(trimmed.begin(), trimmed.end(), emailPattern());
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

}  // namespace kelbo::app
