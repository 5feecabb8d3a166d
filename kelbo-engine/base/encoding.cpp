/*
 * Strict hex and Base64 conversion between bytes and text. Both Base64 variants run through one
 * encoder and one decoder, which take the alphabet and the padding rule as arguments. The decoders
 * give up at the first fault and return no partial output; empty input is valid and decodes to no
 * bytes.
 */
#include "kelbo-engine/base/encoding.h"

#include <array>

namespace kelbo::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Encode64(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second with four zero bits at its end: 0x4d gives indexes
    // 19 and 16, so "TQ" and then "==".
    uint32_t v = uint32_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<Bytes> Decode64(std::string_view in, const char* alphabet, bool pad) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
  size_t padding = 0;
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    while (padding < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      ++padding;
    }
  }
  // A single leftover character holds only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  // Two characters left over need two "=", three need one, and a full group none. Without `pad`,
  // an "=" fails the table lookup below.
  if (pad && padding != (4 - in.size() % 4) % 4) return std::nullopt;
  Bytes out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may shift out of the top; at most 12 are still needed. "TQ" gives 19 * 64 + 16 =
    // 1232, whose upper 8 bits are 0x4d and lower 4 are zero.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so that each byte string has one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) { return Encode64(data, kStd, true); }
std::optional<Bytes> Base64Decode(std::string_view text) { return Decode64(text, kStd, true); }
std::string Base64UrlEncode(std::span<const uint8_t> data, bool pad) {
  return Encode64(data, kUrl, pad);
}
std::optional<Bytes> Base64UrlDecode(std::string_view text, bool pad) {
  return Decode64(text, kUrl, pad);
}

}  // namespace kelbo::base
