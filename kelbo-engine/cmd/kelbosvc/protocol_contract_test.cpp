// The daemon against the socket protocol's shared sample messages: every sample call, handled
// by the daemon's own call handler over a host that holds the sample's data, gives exactly the
// sample reply, and every sample notice is what a subscriber receives. The application's suite
// reads the same file, so a change that one side makes and the other cannot read fails here or
// there.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kelbo-engine/cmd/kelbosvc/ipc.h"

namespace kelbo::svc {
namespace {

using base::Json;
using base::OrderedJson;

Json LoadSamples() {
  std::ifstream in(KELBO_SOCKET_SAMPLES);
  std::stringstream text;
  text << in.rdbuf();
  auto j = base::ParseJson(text.str());
  if (!j) throw std::runtime_error("the protocol samples do not parse: " + j.error().message());
  return *j;
}

const Json& Samples() {
  // Parsed once, on first use, and shared by the tests. If loading throws, the static stays unset
  // and the next test tries the load again.
  static const Json samples = LoadSamples();
  return samples;
}

// A call without a command gives an empty string, which matches none of the named commands.
std::string Cmd(const Json& exchange) { return exchange["call"].value("cmd", ""); }

// Stands in for the daemon's host: it answers from the sample's reply and keeps what the
// call's arguments turned into.
class SampleHost : public IpcHost, public EngineCalls {
 public:
  // One object plays both host and engine, so whatever the handler calls leaves its trace in the
  // same set of fields.
  EngineCalls& Engine() override { return *this; }
  // A reply without a result leaves null here, which HolderState and LastRequest read as nothing
  // to report.
  explicit SampleHost(const Json& reply) : result_(reply.value("result", Json())) {}

  // The sample is turned into the typed state and the handler has to turn it back, so a field lost
  // on either way shows up in the reply. The result must be a valid state, since it is
  // dereferenced unchecked.
  core::Vpn2State State() override { return *core::Vpn2State::FromJson(OrderedJson(result_)); }
  base::Status Connect(const core::Request& req) override {
    request = req;
    // Only an object whose own ok is false makes the connect fail; a missing ok counts as true.
    // The failure travels as a typed error, so the handler must rebuild the sample's JSON from it.
    if (result_.is_object() && result_.value("ok", true) == false) {
      auto f = core::Vpn2Failure::FromJson(OrderedJson(result_["failure"]));
      return base::Fail(core::FailureError(std::make_shared<const core::Vpn2Failure>(*f)));
    }
    return {};
  }
  void Disconnect(const std::string& reason) override { disconnected = reason; }
  base::Status RefreshCatalog(const base::Context&, bool forced) override {
    // 0 means never called, 1 a plain refresh and 2 a forced one, which lets the test compare this
    // directly with the sample's refresh number.
    refreshed = forced ? 2 : 1;
    return {};
  }
  std::optional<Json> CatalogSummary() override {
    // An error in the sample's result stands for having no catalog, so the handler has to produce
    // that error itself.
    if (result_.contains("error")) return std::nullopt;
    return result_;
  }
  Json KillSwitchStatus() override { return result_; }
  base::Status SetKillSwitch(bool on) override {
    killSwitch = on;
    return {};
  }
  void Release(const base::Context&) override { released = true; }
  base::Result<int> FlushTelemetry(const base::Context&) override {
    // A negative number in the sample stands for a failed flush: for -1 the host returns an error,
    // and the handler's reply must still equal the sample.
    if (result_.get<int>() < 0) return base::Fail("hub: down");
    return result_.get<int>();
  }
  void Note(const std::string& name, const std::map<std::string, std::string>& params) override {
    // Built in the shape of the call's arguments, so the test can compare the two as whole
    // objects.
    noted = Json{{"name", name}, {"params", params}};
  }
  std::string LogTail(int64_t max) override {
    tailMax = max;
    return result_.get<std::string>();
  }
  Json Version() override { return result_; }
  void AppAttempt(const std::string& outcome, const std::string& stage, const std::string& code,
                  const std::string& text, bool kill_switch) override {
    attempt = Json{{"outcome", outcome},
                   {"stage", stage},
                   {"code", code},
                   {"text", text},
                   {"kill_switch", kill_switch}};
  }
  std::optional<core::Vpn2State> HolderState() override {
    if (result_.is_null()) return std::nullopt;
    return State();
  }
  std::optional<core::Request> LastRequest() override {
    if (result_.is_null()) return std::nullopt;
    return *core::Request::FromJson(OrderedJson(result_));
  }
  void Warn(const std::string&) override {}
  void Info(const std::string&) override {}

  std::optional<core::Request> request;
  std::string disconnected;
  int refreshed = 0;
  std::optional<bool> killSwitch;
  bool released = false;
  Json noted;
  int64_t tailMax = 0;
  Json attempt;

 private:
  Json result_;
};

TEST(SocketProtocol, EverySampleCallGetsExactlyTheSampleReply) {
  // Without this, an empty sample list would skip the loop and pass.
  ASSERT_GT(Samples()["exchanges"].size(), 0u);
  for (const auto& ex : Samples()["exchanges"]) {
    SCOPED_TRACE(ex["name"].get<std::string>());
    // A fresh host for each exchange keeps one call's traces out of the next.
    SampleHost host(ex["reply"]);
    // The reply is parsed before comparing, so spacing does not count, but a missing or extra
    // field does.
    auto reply = base::ParseJson(HandleCallLine(host, ex["call"].dump()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, ex["reply"]);
  }
}

// What each call's arguments became on the daemon's side. Every accepted sample that carries
// arguments is checked, and a refused one reaches nothing of the host.
TEST(SocketProtocol, SampleArgumentsReachTheDaemonAsSent) {
  int with_args = 0, checked = 0, refused = 0;
  for (const auto& ex : Samples()["exchanges"]) {
    SCOPED_TRACE(ex["name"].get<std::string>());
    SampleHost host(ex["reply"]);
    (void)HandleCallLine(host, ex["call"].dump());
    const std::string cmd = Cmd(ex);
    const Json args = ex["call"].value("args", Json::object());
    // Refused means the outer ok is not true. A connect that fails inside the engine is not
    // refused in this sense: its failure sits in the result, and the request must still have
    // reached the host.
    if (ex["reply"]["ok"] != true) {
      ++refused;
      EXPECT_FALSE(host.request);
      EXPECT_EQ(host.disconnected, "");
      EXPECT_EQ(host.refreshed, 0);
      EXPECT_FALSE(host.killSwitch);
      EXPECT_FALSE(host.released);
      EXPECT_TRUE(host.noted.is_null());
      EXPECT_EQ(host.tailMax, 0);
      EXPECT_TRUE(host.attempt.is_null());
      continue;
    }
    if (ex["call"].contains("args")) ++with_args;
    if (cmd == "connect") {
      ASSERT_TRUE(host.request);
      // Writing the parsed request out again must give the arguments exactly, so neither a dropped
      // field nor an added default gets by.
      EXPECT_EQ(Json(host.request->ToJson()), args);
    } else if (cmd == "disconnect") {
      EXPECT_EQ(host.disconnected, args["reason"]);
    } else if (cmd == "catalog") {
      EXPECT_EQ(host.refreshed, args["refresh"].get<int>());
    } else if (cmd == "killSwitch") {
      // An unset optional never equals a bool, so this also proves that the call arrived.
      EXPECT_EQ(host.killSwitch, args["on"].get<bool>());
    } else if (cmd == "release") {
      EXPECT_TRUE(host.released);
    } else if (cmd == "note") {
      EXPECT_EQ(host.noted, args);
    } else if (cmd == "logTail") {
      EXPECT_EQ(host.tailMax, args["max"].get<int64_t>());
    } else if (cmd == "appAttempt") {
      EXPECT_EQ(host.attempt, args);
    } else {
      // A command without a branch above may not carry arguments, so a new sample that does fails
      // here until a check is written for it.
      EXPECT_FALSE(ex["call"].contains("args")) << "no check for the arguments of " << cmd;
      continue;
    }
    if (ex["call"].contains("args")) ++checked;
  }
  EXPECT_GT(checked, 0);
  // with_args is counted before the branches and checked after them, so the two differ if an
  // accepted call with arguments leaves the chain unchecked.
  EXPECT_EQ(checked, with_args);
  EXPECT_GT(refused, 0) << "no refused sample: the refusal path went unchecked";
}

TEST(SocketProtocol, EverySampleNoticeIsWhatASubscriberReceives) {
  ASSERT_GT(Samples()["notices"].size(), 0u);
  for (const auto& n : Samples()["notices"]) {
    SCOPED_TRACE(n["name"].get<std::string>());
    const Json& line = n["line"];
    // The data passes through the typed state and back before it is sent, so a field that either
    // conversion loses makes the final comparison fail.
    auto state = core::Vpn2State::FromJson(OrderedJson(line["data"]));
    ASSERT_TRUE(state);
    const std::string sent = NoticeLine(line["event"].get<std::string>(), state->ToJson());
    // Has to stop the test, because back() on an empty string is undefined.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), '\n');
    // Drops the newline that ends the message, leaving only the JSON for the parser.
    auto back = base::ParseJson(sent.substr(0, sent.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, line);
  }
}

}  // namespace
}  // namespace kelbo::svc
