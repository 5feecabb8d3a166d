/*
 * Sends real requests through an HttpClient with the interceptor attached to a local test server,
 * then checks the text in the log file. SetUp() opens the log before the client exists, so the
 * lines reach the file that logText() reads and are not held in memory. One test covers a
 * successful exchange, the other a failure with a status and one without.
 */
#include "kelbo/core/logger/api_log_interceptor.h"

#include <gtest/gtest.h>

#include "kelbo/core/logger/log_test_fixture.h"
#include "kelbo/toolkit/http_client.h"
#include "kelbo/toolkit/test_http_server.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::core {
namespace {

using namespace std::chrono_literals;
using toolkit::testing::await;

class ApiLogInterceptorTest : public testing::LogDirFixture {
 protected:
  void SetUp() override {
    LogDirFixture::SetUp();
    await(CrashLog::init());
    toolkit::BaseOptions o;
    o.connectTimeout = 15s;
    o.sendTimeout = 20s;
    o.receiveTimeout = 20s;
    client.emplace(o);
    client->addInterceptor(std::make_shared<ApiLogInterceptor>());
  }
  void TearDown() override {
    // The client goes first, while the loop and the log directory still exist; the base TearDown()
    // drains the one and deletes the other.
    client.reset();
    LogDirFixture::TearDown();
  }
  std::string logText() { return read(logPath()); }

  toolkit::testing::TestHttpServer server;
  std::optional<toolkit::HttpClient> client;
};

TEST_F(ApiLogInterceptorTest, LogsRequestAndAnswerWithHostAndPathOnly) {
  toolkit::RequestOptions o;
  o.queryParameters = {{"key", "WEBAPIKEY123"}};
  o.headers.set("Authorization", "Bearer IDTOKEN456");
  o.method = "POST";
  o.url = server.url("/echo?token=QUERYTOKEN789");
  o.body = toolkit::RequestBody::fromJson({{"password", "hunter2"}});
  auto r = await(client->request(o));
  EXPECT_EQ(r.statusCode, 200);  // passed on unchanged
  EXPECT_EQ(r.data["body"], R"({"password":"hunter2"})");

  const std::string text = logText();
  const std::string port = ":" + std::to_string(server.port());
  // The two leading spaces are the separator after the timestamp, and the newline right after the
  // path proves that no query follows it.
  EXPECT_NE(text.find("  API → POST 127.0.0.1/echo\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  API ← 200 POST 127.0.0.1/echo\n"), std::string::npos) << text;
  for (const std::string& secret :
       {std::string("WEBAPIKEY123"), std::string("IDTOKEN456"), std::string("QUERYTOKEN789"),
        std::string("hunter2"), std::string("password"), std::string("http:"), port}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ApiLogInterceptorTest, LogsFailuresWithStatusOrDashKindAndMessage) {
  EXPECT_THROW(await(client->get(server.url("/status/404?key=K"))), toolkit::HttpException);
  EXPECT_NE(logText().find("  API ✗ 404 GET 127.0.0.1/status/404 (badResponse: the server "
                           "answered with status 404)\n"),
            std::string::npos)
      << logText();

  int port = 0;
  {
    // The listener lives only in this block: its port number is kept, but nobody listens there
    // when the request is sent, so the connection fails without a response.
    toolkit::testing::SilentListener closed;
    port = closed.port();
  }
  EXPECT_THROW(await(client->get("http://127.0.0.1:" + std::to_string(port) + "/v1/x")),
               toolkit::HttpException);
  EXPECT_NE(logText().find("  API ✗ - GET 127.0.0.1/v1/x (connectionError: "), std::string::npos)
      << logText();
}

}  // namespace
}  // namespace kelbo::core
