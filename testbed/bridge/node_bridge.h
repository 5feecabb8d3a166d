// The node side of the TLS WebSocket bridge for tests and the local test bed: a TLS 1.3
// server with a certificate made at start that checks the bearer token, upgrades "GET /wg"
// and relays each binary frame as one UDP datagram to the node's WireGuard port and back.
// Its behaviour can be scripted to play a faulty or hostile node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/error.h"

namespace kelbo::testbed {

// An unmasked frame as a node sends it.
std::string ServerFrame(uint8_t opcode, std::string_view payload, bool fin = true);
// Just a frame's header, first byte as given, the length in its shortest form (or forced to
// the 64-bit form with `long_form`); for frames that are cut short or lie about their length.
std::string FrameHeader(uint8_t first_byte, uint64_t length, bool long_form = false);

// What the node does with the next connections it accepts.
struct Script {
  bool wrong_certificate = false;  // present a certificate other than the pinned one
  bool tls12_only = false;         // speak TLS 1.2 at most
  bool hold_request = false;       // read the upgrade request and never answer it
  int upgrade_status = 101;        // another value refuses the upgrade with that status
  bool bad_accept = false;         // answer 101 with a wrong Sec-WebSocket-Accept
  std::string after_upgrade;       // raw bytes sent right after the 101 answer
  bool with_answer = false;        // ... in the same TLS record as the answer
  enum class Then {
    kRelay,        // relay frames and datagrams
    kCloseNotify,  // end the TLS session cleanly and close
    kDrop,         // reset the TCP connection
    kHold,         // keep the connection open and silent
  } then = Then::kRelay;
  size_t record_size = 0;  // > 0: relayed frames go out in TLS records of at most this size
};

// A frame the node received from a client.
struct SeenFrame {
  uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  uint64_t length = 0;
  std::string payload;  // unmasked
};

// What a client showed in one TLS handshake and upgrade request.
struct SeenClient {
  bool sent_sni = false;
  std::string alpn;     // the protocol agreed on, empty when none
  std::string version;  // "TLSv1.3"
  std::string request;  // the request head as received
};

struct NodeBridgeOptions {
  std::string listen = "127.0.0.1:0";  // numeric address and port
  std::string node_udp;                // the node's WireGuard "address:port"
  // Decides whether a bearer token is good; empty accepts every token.
  std::function<bool(const std::string& token)> authorize;
};

class NodeBridge {
 public:
  static base::Result<std::unique_ptr<NodeBridge>> Start(NodeBridgeOptions opts);
  ~NodeBridge();

  std::string Address() const;  // "address:port" it listens on
  uint16_t Port() const;
  std::string Pin() const;       // SHA-256 of its certificate's DER bytes, lower-case hex
  std::string OtherPin() const;  // the same of the certificate a wrong_certificate script shows

  void SetScript(Script s);  // for connections accepted from now on
  // Stops listening (a connect is refused) or listens again on the same port.
  base::Status SetRefuseTcp(bool refuse);
  // Resets every open connection.
  void DropAll();

  std::vector<SeenFrame> Seen() const;
  std::vector<SeenClient> Clients() const;
  size_t Accepted() const;
  size_t OpenConnections() const;

  struct Impl;
  explicit NodeBridge(std::unique_ptr<Impl> impl);  // use Start

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbo::testbed
