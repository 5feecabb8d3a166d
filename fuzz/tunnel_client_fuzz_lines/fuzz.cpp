// Fuzzes the application's reading of what the daemon sends on its socket: the bytes are
// split into lines by the transport's line buffer (in pieces of varying sizes), and each line
// is decoded both as the reply to a call (its "ok", "result" and "error", the result read as
// a state, a catalog and a flush count) and as a notice (a state event). Only the protocol's
// own errors may come out of the decoders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelbo/toolkit/errors.h"
#include "kelbo/tunnel_client/service_vpn_platform.h"
#include "kelbo/tunnel_client/src/line_buffer.h"
#include "kelbo/tunnel_client/src/unix_transport.h"
#include "kelbo/tunnel_client/vpn2.h"

namespace {

using namespace kelbo::tunnel_client;
using nlohmann::json;

std::string dumpSafe(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void asReply(const std::string& line) {
  json reply = parseDaemonJson(line, "the reply");
  if (!reply.is_object()) return;
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    auto error = reply.find("error");
    if (error != reply.end() && !error->is_string() && !error->is_null()) (void)dumpSafe(*error);
    return;
  }
  auto it = reply.find("result");
  const json result = it == reply.end() ? json() : *it;
  try {
    (void)Vpn2State::fromEvent(Vpn2State::wrap(result)).toString();
  } catch (const Vpn2FormatError&) {
  }
  try {
    (void)Vpn2Catalog::fromJsonString(dumpSafe(result));
  } catch (const Vpn2FormatError&) {
  }
}

void asNotice(const std::string& line) {
  json notice = parseDaemonJson(line, "a notice");
  if (!notice.is_object()) return;
  auto event = notice.find("event");
  if (event == notice.end() || !event->is_string() || event->get<std::string>() != "state") return;
  auto data = notice.find("data");
  (void)Vpn2State::fromEvent(Vpn2State::wrap(data == notice.end() ? json() : *data)).toString();
}

void decode(const LineBuffer::Line& line) {
  if (line.tooLong) return;
  for (auto* f : {&asReply, &asNotice}) {
    try {
      f(line.text);
    } catch (const Vpn2FormatError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A small bound, so that inputs of a few kilobytes reach the too-long path as well.
  for (size_t bound : {UnixSocketTransport::kMaxLineBytes, size_t{300}}) {
    LineBuffer buf(bound);
    std::string_view rest = in;
    uint32_t state = static_cast<uint32_t>(size) | 1;
    while (!rest.empty()) {
      state = state * 1103515245u + 12345u;
      const size_t n = std::min<size_t>(rest.size(), 1 + (state >> 16) % 500);
      buf.append(rest.substr(0, n));
      rest.remove_prefix(n);
      while (auto line = buf.next()) {
        if (!line->tooLong && line->text.size() > bound) __builtin_trap();
        decode(*line);
      }
    }
    if (auto last = buf.finish()) decode(*last);
  }
  return 0;
}
