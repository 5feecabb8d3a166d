// The signed-request rules as the service checks them: the "req/1" canonical text, the
// X-Auth-* headers, and the HTTP date the service stamps on every answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "testbed/api/ed25519.h"

namespace kelbo::testbed {

inline constexpr const char* kHeaderDevice = "X-Auth-Device";
inline constexpr const char* kHeaderTs = "X-Auth-Ts";
inline constexpr const char* kHeaderNonce = "X-Auth-Nonce";
inline constexpr const char* kHeaderCounter = "X-Auth-Counter";
inline constexpr const char* kHeaderSig = "X-Auth-Sig";
inline constexpr const char* kTenantDevice = "tenant";
inline constexpr size_t kNonceSize = 16;

// Seven lines: "req/1", method, path, hex SHA-256 of the body, time, nonce, counter; no
// newline at the end.
std::string CanonicalRequestText(std::string_view method, std::string_view path,
                                 std::string_view body, int64_t ts, std::string_view nonce,
                                 uint64_t counter);

struct AuthHeaders {
  std::string device;
  int64_t ts = 0;
  std::string nonce;  // as sent
  uint64_t counter = 0;
  base::Bytes sig;  // 64 bytes
};

// Reads and checks the form of the five headers; `get` answers a header's value or "".
// Errors name the header at fault.
template <class Getter>
base::Result<AuthHeaders> ParseAuthHeaders(Getter get);
base::Result<AuthHeaders> ParseAuthHeaderValues(const std::string& device, const std::string& ts,
                                                const std::string& nonce,
                                                const std::string& counter, const std::string& sig);

template <class Getter>
base::Result<AuthHeaders> ParseAuthHeaders(Getter get) {
  return ParseAuthHeaderValues(get(kHeaderDevice), get(kHeaderTs), get(kHeaderNonce),
                               get(kHeaderCounter), get(kHeaderSig));
}

// Plain decimal digits only (no sign, no blanks), as the X-Auth-Ts and X-Auth-Counter take.
std::optional<int64_t> ParseUnixSeconds(std::string_view s);
std::optional<uint64_t> ParseCounter(std::string_view s);

// The headers of a signed POST, as a client sends them (for tests of the double).
std::map<std::string, std::string> SignedHeaders(const Ed25519Key& key, std::string_view device,
                                                 std::string_view path, std::string_view body,
                                                 int64_t ts, uint64_t counter,
                                                 std::string_view nonce);
// 16 random bytes, standard Base64.
std::string NewNonce();

// The preferred HTTP date form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT" (locale-independent).
std::string HttpDate(int64_t unix_seconds);

}  // namespace kelbo::testbed
