// Hex and Base64 codecs. Decoders are strict and answer nullopt on any malformed input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelbo::base {

using Bytes = std::vector<uint8_t>;

std::string HexEncode(std::span<const uint8_t> data);  // lower case
std::optional<Bytes> HexDecode(std::string_view hex);  // either case, even length

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Encode(std::span<const uint8_t> data);
std::optional<Bytes> Base64Decode(std::string_view text);
// URL-safe alphabet; `pad` chooses whether "=" is written (and required on decode).
std::string Base64UrlEncode(std::span<const uint8_t> data, bool pad = false);
std::optional<Bytes> Base64UrlDecode(std::string_view text, bool pad = false);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string ToString(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace kelbo::base
