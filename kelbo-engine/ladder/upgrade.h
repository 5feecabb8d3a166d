// The HTTP/1.1 upgrade of a TLS connection to a WebSocket on "/wg".
#pragma once

#include <string>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/ladder/tls_client.h"
#include "kelbo-engine/ladder/ws_frame.h"

namespace kelbo::ladder {

// Found on an upgrade error when the node answered with a status line.
struct UpgradeStatus {
  int status = 0;
};

// The value a node must answer in "Sec-WebSocket-Accept" for `key`.
std::string AcceptValue(const std::string& key);

// The request head, or an error when the address or token would put a control character
// (such as a line break) into it.
base::Result<std::string> UpgradeRequest(const std::string& address, const std::string& token,
                                         const std::string& key);

// Sends the request and reads the answer through `br`; bytes after the answer stay in `br`.
base::Status Upgrade(const base::Context& ctx, TlsConn& conn, BufReader& br,
                     const std::string& address, const std::string& token,
                     base::RandomSource& rnd = base::CryptoRandom());

// Reads the answer to a request sent with `key`: a "101" whose "Sec-WebSocket-Accept" matches
// the key, or the error that refuses it. Bytes after the answer stay in `br`.
base::Status ReadUpgradeAnswer(const base::Context& ctx, BufReader& br, const std::string& key);

}  // namespace kelbo::ladder
