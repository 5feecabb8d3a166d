/*
 * Reads and builds the five headers of a signed request, and the text their signature covers. On
 * the receiving side ParseAuthHeaderValues turns header text into AuthHeaders and checks form
 * alone; its caller then rebuilds the text with CanonicalRequestText and verifies the signature
 * over it. On the sending side SignedHeaders signs that same text, so both ends depend on one
 * layout. Remembering nonces and counters between requests is left to the caller.
 */
#include "testbed/api/request_auth.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "kelbo-engine/base/random.h"

namespace kelbo::testbed {

namespace {

template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  // Twenty digits are enough for UINT64_MAX, 18446744073709551615; a longer string is refused even
  // if the extra digits are leading zeros.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // The digit loop has already ruled out the minus sign that from_chars would take for a signed
  // type. What can still fail here is overflow: 18446744073709551616 also has 20 digits but is out
  // of range, as is 9223372036854775808 when T is int64_t.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<int64_t> ParseUnixSeconds(std::string_view s) {
  int64_t v = 0;
  if (!ParseDecimal(s, v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseCounter(std::string_view s) {
  uint64_t v = 0;
  if (!ParseDecimal(s, v)) return std::nullopt;
  return v;
}

std::string CanonicalRequestText(std::string_view method, std::string_view path,
                                 std::string_view body, int64_t ts, std::string_view nonce,
                                 uint64_t counter) {
  return fmt::format("req/1\n{}\n{}\n{}\n{}\n{}\n{}", method, path, Sha256Hex(body), ts, nonce,
                     counter);
}

base::Result<AuthHeaders> ParseAuthHeaderValues(const std::string& device, const std::string& ts,
                                                const std::string& nonce,
                                                const std::string& counter,
                                                const std::string& sig) {
  AuthHeaders h;
  if (device.empty()) return base::Fail(fmt::format("{} missing", kHeaderDevice));
  h.device = device;
  if (!ParseDecimal(ts, h.ts)) return base::Fail(fmt::format("{} is not unix seconds", kHeaderTs));
  auto n = base::Base64Decode(nonce);
  if (!n || n->size() != kNonceSize) {
    return base::Fail(fmt::format("{} is not {} bytes of Base64", kHeaderNonce, kNonceSize));
  }
  // The decoded bytes serve only the length check. The text itself is kept, because the signature
  // covers the nonce as sent.
  h.nonce = nonce;
  if (!ParseDecimal(counter, h.counter)) {
    return base::Fail(fmt::format("{} is not a decimal counter", kHeaderCounter));
  }
  auto s = base::Base64Decode(sig);
  if (!s || s->size() != kEd25519SignatureSize) {
    return base::Fail(fmt::format("{} is not a Base64 Ed25519 signature", kHeaderSig));
  }
  h.sig = std::move(*s);
  return h;
}

std::map<std::string, std::string> SignedHeaders(const Ed25519Key& key, std::string_view device,
                                                 std::string_view path, std::string_view body,
                                                 int64_t ts, uint64_t counter,
                                                 std::string_view nonce) {
  std::string text = CanonicalRequestText("POST", path, body, ts, nonce, counter);
  return {{kHeaderDevice, std::string(device)},
          {kHeaderTs, std::to_string(ts)},
          {kHeaderNonce, std::string(nonce)},
          {kHeaderCounter, std::to_string(counter)},
          {kHeaderSig, key.SignBase64(text)}};
}

std::string NewNonce() {
  base::Bytes b(kNonceSize);
  base::CryptoRandom().Fill(b);
  return base::Base64Encode(b);
}

std::string HttpDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // gmtime_r counts weekdays from Sunday and months from January, both starting at 0, so the
  // tables must keep their order: 784111777 gives tm_wday 0, tm_mon 10 and tm_year 94, hence Sun,
  // Nov and 1994.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kelbo::testbed
