#include "kelbo/tunnel_client/service_vpn_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <glib.h>

#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::tunnel_client {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using toolkit::Future;

// Far beyond the deepest message of the protocol (a state with its failure is three levels).
constexpr int kMaxNesting = 64;

std::string dumpSafe(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxNesting) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

int64_t flushCount(const json& result) {
  if (result.is_null()) return -1;
  if (result.is_number_integer() &&
      !(result.is_number_unsigned() && result.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return result.get<int64_t>();
  }
  if (result.is_number_float()) {
    const double d = result.get<double>();
    if (d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
  }
  return -1;
}

// Writes `text` over `path` without following anything planted at that name in a shared
// temporary directory: a fresh private file beside it, renamed into place.
void writePrivateFile(const std::filesystem::path& path, const std::string& text) {
  std::string tmpl = path.string() + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("cannot write " + path.string() + ": " + g_strerror(errno));
  }
  std::size_t off = 0;
  int err = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + g_strerror(err));
  }
}

json decodeReply(const std::string& cmd, const std::string& line) {
  json reply = parseDaemonJson(line, "the reply to \"" + cmd + "\"");
  if (!reply.is_object()) {
    throw Vpn2FormatError("the reply to \"" + cmd + "\" is not an object");
  }
  auto ok = reply.find("ok");
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = reply.find("result");
    return result == reply.end() ? json() : *result;
  }
  auto error = reply.find("error");
  std::string why;
  if (error == reply.end() || error->is_null()) {
    why = "refused " + cmd;
  } else if (error->is_string()) {
    why = error->get<std::string>();
  } else {
    why = dumpSafe(*error);
  }
  throw toolkit::StateError("service: " + why);
}

Future<json> callOn(UnixSocketTransport transport, std::string cmd,
                    std::optional<ordered_json> args, toolkit::Duration timeout) {
  ordered_json call = ordered_json::object();
  call["cmd"] = cmd;
  if (args) call["args"] = std::move(*args);
  std::string reply = co_await transport.call(
      call.dump(-1, ' ', false, ordered_json::error_handler_t::replace), timeout);
  co_return decodeReply(cmd, reply);
}

}  // namespace

json parseDaemonJson(std::string_view text, const std::string& what) {
  if (nestingDepth(text) > kMaxNesting) throw Vpn2FormatError(what + " nests too deeply");
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw Vpn2FormatError(what + " is not JSON");
  return j;
}

Future<json> ServiceVpnPlatform::rpc(std::string cmd, std::optional<ordered_json> args,
                                     toolkit::Duration timeout) {
  return callOn(transport_, std::move(cmd), std::move(args), timeout);
}

Future<Vpn2State> ServiceVpnPlatform::vpn2State() {
  json result = co_await rpc("state");
  co_return Vpn2State::fromEvent(Vpn2State::wrap(result));
}

Future<std::string> ServiceVpnPlatform::vpn2ExtensionStatus() {
  try {
    co_await rpc("state", std::nullopt, kLivenessTimeout);
  } catch (const ServiceUnreachable&) {
    co_return std::string("serviceUnavailable");
  }
  co_return std::string("notNeeded");
}

Future<bool> ServiceVpnPlatform::vpn2HasProfile() { return Future<bool>::fromValue(true); }

Future<void> ServiceVpnPlatform::vpn2Connect(std::string country, std::string entryCountry,
                                             bool killSwitch, bool onlyTls) {
  auto self = weak_from_this().lock();
  const UnixSocketTransport transport = transport_;
  bool reachable = true;
  try {
    co_await callOn(transport, "state", std::nullopt, kLivenessTimeout);
  } catch (const ServiceUnreachable&) {
    reachable = false;
  }
  if (!reachable) throw Vpn2ExtensionNotReady("serviceUnavailable");

  ordered_json request = ordered_json::object();
  request["country"] = country;
  request["kill_switch"] = killSwitch;
  request["started_by"] = "app";
  if (!entryCountry.empty()) request["entry_country"] = entryCountry;
  if (onlyTls) request["only_tls"] = true;
  ordered_json call = ordered_json::object();
  call["cmd"] = "connect";
  call["args"] = std::move(request);
  auto pending = transport.start(call.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                                 kConnectReplyTimeout);
  // The reply comes only when the daemon's connect has ended; its outcome reaches listeners
  // as a state, through the subscription or through this re-read.
  [](std::weak_ptr<ServiceVpnPlatform> weak, Future<std::string> reply) -> Future<void> {
    try {
      co_await reply;
    } catch (...) {
      // A failed or unanswered reply says no more than the state read below, which is what
      // reaches the user.
    }
    if (auto platform = weak.lock()) co_await platform->publishCurrent();
  }(weak_from_this(), pending.reply)
                                                                               .ignore();
  co_await pending.sent;
}

Future<void> ServiceVpnPlatform::publishCurrent() {
  auto self = weak_from_this().lock();
  if (!broadcaster_ || broadcaster_->isClosed()) co_return;
  try {
    Vpn2State state = co_await vpn2State();
    if (broadcaster_ && !broadcaster_->isClosed()) broadcaster_->add(std::move(state));
  } catch (...) {
    // The last published state stands; the subscription or the next poll brings the current one.
  }
}

Future<void> ServiceVpnPlatform::vpn2Disconnect(std::string reason) {
  ordered_json args = ordered_json::object();
  args["reason"] = reason;
  co_await rpc("disconnect", std::move(args));
}

Future<Vpn2Catalog> ServiceVpnPlatform::vpn2Catalog(int refresh) {
  ordered_json args = ordered_json::object();
  args["refresh"] = refresh;
  json result;
  try {
    result = co_await rpc("catalog", std::move(args));
  } catch (const ServiceUnreachable& e) {
    co_return Vpn2Catalog::failed("service unreachable: " + e.reason());
  }
  co_return Vpn2Catalog::fromJsonString(dumpSafe(result));
}

Future<std::optional<std::string>> ServiceVpnPlatform::vpn2LogPath() {
  std::string content;
  try {
    ordered_json args = ordered_json::object();
    args["max"] = kLogTailBytes;
    json result = co_await rpc("logTail", std::move(args));
    if (!result.is_null() && !result.is_string()) {
      throw Vpn2FormatError("the log tail is not a text");
    }
    content = result.is_string() ? result.get<std::string>() : std::string();
  } catch (const ServiceUnreachable& e) {
    content = "(the tunnel service did not answer: " + e.reason() + ")\n";
  } catch (...) {
    content = "(service log not read: " + toolkit::describeError(std::current_exception()) + ")\n";
  }
  // The user's own folder, not the shared temporary one: there another user could take the
  // name first (and the rename onto it would fail for good) or read the daemon's log.
  const auto dir = toolkit::privateUserDir();
  if (!dir) throw std::runtime_error("no private folder of this user for the service log");
  const std::filesystem::path file = *dir / kLogFileName;
  writePrivateFile(file, content);
  co_return file.string();
}

Future<void> ServiceVpnPlatform::vpn2Release() {
  try {
    co_await rpc("release", std::nullopt, kReleaseTimeout);
  } catch (...) {
    // Best effort: a grant that is not released lapses at the service on its own.
  }
}

Future<int64_t> ServiceVpnPlatform::vpn2Flush() {
  try {
    json result = co_await rpc("flush", std::nullopt, kFlushTimeout);
    co_return flushCount(result);
  } catch (...) {
    // -1 is "not sent"; the daemon keeps its lines for the next upload.
  }
  co_return int64_t{-1};
}

Future<void> ServiceVpnPlatform::vpn2Note(std::string name,
                                          std::map<std::string, std::string> params) {
  try {
    ordered_json args = ordered_json::object();
    args["name"] = name;
    args["params"] = ordered_json::object();
    for (auto& [k, v] : params) args["params"][k] = v;
    co_await rpc("note", std::move(args));
  } catch (...) {
    // A note is telemetry of our own: one that is lost changes nothing the user sees.
  }
}

Future<json> ServiceVpnPlatform::killSwitchStatus() {
  json result = co_await rpc("killSwitchStatus");
  co_return result.is_object() ? result : json::object();
}

Future<bool> ServiceVpnPlatform::killSwitchAvailable() {
  try {
    co_await killSwitchStatus();
    co_return true;
  } catch (...) {
    // Not answering is the answer: no daemon, no kill switch.
  }
  co_return false;
}

Future<bool> ServiceVpnPlatform::killSwitchArmed() {
  try {
    json status = co_await killSwitchStatus();
    auto blocking = status.find("blocking");
    co_return blocking != status.end() && blocking->is_boolean() && blocking->get<bool>();
  } catch (...) {
    // A daemon that does not answer holds no block that could be shown.
  }
  co_return false;
}

toolkit::Stream<Vpn2State> ServiceVpnPlatform::vpn2States() {
  if (!broadcaster_) {
    broadcaster_.emplace();
    subscribeStates();
  }
  return broadcaster_->stream();
}

void ServiceVpnPlatform::subscribeStates() {
  if (!broadcaster_ || broadcaster_->isClosed()) return;
  auto weak = weak_from_this();
  subscription_ = transport_.subscribe(
      [weak](const std::string& line) {
        if (auto self = weak.lock()) self->onNotice(line);
      },
      [](std::exception_ptr) {},
      [weak] {
        if (auto self = weak.lock()) self->onSubscriptionEnded();
      });
}

void ServiceVpnPlatform::onNotice(const std::string& line) {
  if (!broadcaster_) return;
  try {
    json notice = parseDaemonJson(line, "a notice");
    if (!notice.is_object()) return;
    auto event = notice.find("event");
    if (event == notice.end() || !event->is_string() || event->get<std::string>() != "state") {
      return;
    }
    auto data = notice.find("data");
    broadcaster_->add(Vpn2State::fromEvent(Vpn2State::wrap(data == notice.end() ? json() : *data)));
  } catch (...) {
    // A notice that does not decode is dropped like one of another event.
  }
}

void ServiceVpnPlatform::onSubscriptionEnded() {
  if (broadcaster_) broadcaster_->add(Vpn2State::fromEvent(Vpn2State::wrap(json::object())));
  resubscribe_.cancel();
  auto weak = weak_from_this();
  resubscribe_ = toolkit::Timer::oneShot(kResubscribeDelay, [weak] {
    if (auto self = weak.lock()) self->subscribeStates();
  });
}

}  // namespace kelbo::tunnel_client
