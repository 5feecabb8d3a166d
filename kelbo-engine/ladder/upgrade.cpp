/*
 * Asks a node over TLS to switch the connection to WebSocket and checks its answer. Upgrade makes
 * a random key, writes the complete request, and hands the same key to ReadUpgradeAnswer, which
 * compares the node's proof with AcceptValue. The answer is read through the caller's BufReader,
 * so frames that arrive right behind it are kept for the frame reader.
 */
#include "kelbo-engine/ladder/upgrade.h"

#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <optional>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/text.h"

namespace kelbo::ladder {

namespace {
// Fixed by the WebSocket standard; both ends must append exactly this text to the key.
constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int kSwitchingProtocols = 101;
constexpr size_t kKeyBytes = 16;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

base::Error WithStatus(int status) {
  return base::Error::With(UpgradeStatus{status}, "upgrade " + std::to_string(status));
}

// "HTTP/1.x NNN reason" -> NNN.
std::optional<int> ParseStatusLine(const std::string& line) {
  // The shortest line accepted is "HTTP/1.1 101", exactly 12 characters, so the indexes up to 11
  // exist. Any minor version digit will do.
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(line[7]) ||
      line[8] != ' ') {
    return std::nullopt;
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  // Refuses a longer number such as "1015"; the check below refuses values such as "099".
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  if (status < 100) return std::nullopt;
  return status;
}
}  // namespace

std::string AcceptValue(const std::string& key) {
  std::string joined = key + kWebSocketGuid;
  std::array<uint8_t, SHA_DIGEST_LENGTH> md{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), md.data());
  // The 20 raw digest bytes are encoded, not their hex form, which gives 28 characters.
  return base::Base64Encode(md);
}

base::Result<std::string> UpgradeRequest(const std::string& address, const std::string& token,
                                         const std::string& key) {
  if (base::HasControl(address)) {
    return base::Fail("the node address holds a control character; refusing to send it");
  }
  if (base::HasControl(token)) {
    return base::Fail("the bearer token holds a control character; refusing to send it");
  }
  std::string head;
  for (const std::string& line :
       {std::string("GET /wg HTTP/1.1"), "Host: " + address, std::string("Upgrade: websocket"),
        std::string("Connection: Upgrade"), "Sec-WebSocket-Key: " + key,
        std::string("Sec-WebSocket-Version: 13"), "Authorization: Bearer " + token}) {
    head += line + "\r\n";
  }
  return head + "\r\n";
}

base::Status Upgrade(const base::Context& ctx, TlsConn& conn, BufReader& br,
                     const std::string& address, const std::string& token,
                     base::RandomSource& rnd) {
  std::array<uint8_t, kKeyBytes> raw{};
  rnd.Fill(raw);
  // A fresh key for each attempt ties the answer to this request; 16 bytes become 24 Base64
  // characters, none of them a control character.
  const std::string key = base::Base64Encode(raw);
  auto request = UpgradeRequest(address, token, key);
  if (!request) return std::unexpected(request.error());
  if (auto st = conn.Write(ctx, base::AsBytes(*request)); !st) return st;
  return ReadUpgradeAnswer(ctx, br, key);
}

base::Status ReadUpgradeAnswer(const base::Context& ctx, BufReader& br, const std::string& key) {
  auto status_line = br.ReadLine(ctx);
  if (!status_line) return std::unexpected(status_line.error());
  auto status = ParseStatusLine(*status_line);
  if (!status) {
    return base::Fail("malformed HTTP response \"" +
                      base::StripControl(status_line->substr(0, 64)) + "\"");
  }
  std::optional<std::string> accept;
  for (;;) {
    auto line = br.ReadLine(ctx);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos || colon == 0) {
      return base::Fail("malformed MIME header line: " + base::StripControl(line->substr(0, 64)));
    }
    // Header names ignore case, hence the lowering. The first such header counts and repeats are
    // ignored.
    if (!accept && Lower(line->substr(0, colon)) == "sec-websocket-accept") {
      accept = TrimBlanks(std::string_view(*line).substr(colon + 1));
    }
  }
  // The connection is dropped after any refusal, so a body is never read.
  if (*status != kSwitchingProtocols) return base::Fail(WithStatus(*status));
  // An error that carries status 101 therefore means that the node agreed to switch but its proof
  // was absent or wrong.
  if (!accept || *accept != AcceptValue(key)) return base::Fail(WithStatus(kSwitchingProtocols));
  return {};
}

}  // namespace kelbo::ladder
