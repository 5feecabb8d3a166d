/*
 * Drives HttpClient over real loopback sockets against local servers. A test starts a request,
 * turns the loop until the request settles or the server reports a certain state, and then checks
 * the Response or the HttpException. Most time-out tests move a fake clock by hand once the
 * request has reached the wanted phase, so nobody sits out 15 or 20 seconds. The last part has a
 * small threaded server of its own for answers that end too early.
 */
#include "kelbo/toolkit/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_http_server.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::toolkit {
namespace {

using testing::await;
using testing::TestHttpServer;
using namespace std::chrono_literals;

// The shared client's settings: connect 15 s, send and receive 20 s, JSON answers.
BaseOptions appOptions() {
  BaseOptions o;
  o.connectTimeout = 15s;
  o.sendTimeout = 20s;
  o.receiveTimeout = 20s;
  return o;
}

// Returns the exception by value, since the caught one ends with its handler. A request that
// succeeds makes this throw and so fails the test, and an exception of another type passes
// straight through.
HttpException failureOf(const Future<Response>& f) {
  try {
    await(f);
  } catch (const HttpException& e) {
    return e;
  }
  throw std::runtime_error("the request did not fail with an HttpException");
}

// Notes one line per interceptor call, so a test can check which calls came and in what order.
class Recorder : public Interceptor {
 public:
  void onRequest(RequestOptions& o) override {
    // host and path are already filled in, because the client resolves the address before
    // onRequest. The query isn't part of path, so its values stay out of the lines.
    lines.push_back("request " + o.method + " " + o.host + o.path);
  }
  void onResponse(Response& r) override {
    lines.push_back("response " + std::to_string(r.statusCode));
  }
  void onError(HttpException& e) override { lines.push_back(std::string("error ") + e.kindName()); }
  std::vector<std::string> lines;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // libsoup lets go of a finished exchange from the loop; run it so the client's
    // connections close before the server stops.
    drainLoop();
  }
  // Declared before the client and therefore destroyed after it, so the client closes its
  // connections while the server still runs.
  TestHttpServer server;
  HttpClient client{appOptions()};
};

TEST_F(HttpClientTest, DecodesJsonSendsQueryParametersAndRunsInterceptors) {
  auto recorder = std::make_shared<Recorder>();
  client.addInterceptor(recorder);
  RequestOptions o;
  // The client joins this to the query in the address and sends "a=1&key=secret%20value"; the
  // server's answer below shows it unescaped.
  o.queryParameters = {{"key", "secret value"}};
  auto r = await(client.get(server.url("/json?a=1"), o));
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.data["ok"], true);
  EXPECT_EQ(r.data["query"], "a=1&key=secret value");
  EXPECT_EQ(r.request.path, "/json");
  EXPECT_EQ(recorder->lines,
            (std::vector<std::string>{"request GET 127.0.0.1/json", "response 200"}));
}

TEST_F(HttpClientTest, ResponseTypesShapeTheBody) {
  struct Case {
    const char* path;
    ResponseType type;
    // A null here means that data is left untouched: an answer of type bytes fills only bytes.
    nlohmann::json data;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"/text", ResponseType::json, "plain text", ""},  // not JSON: arrives as text
      {"/json", ResponseType::text, R"({"ok":true,"query":""})", ""},
      {"/text", ResponseType::bytes, nullptr, "plain text"},
  };
  for (const auto& c : cases) {
    RequestOptions o;
    o.responseType = c.type;
    auto r = await(client.get(server.url(c.path), o));
    EXPECT_EQ(r.data, c.data) << c.path;
    EXPECT_EQ(r.bytes, c.bytes) << c.path;
  }
}

TEST_F(HttpClientTest, StatusOutsideTwoHundredsIsABadResponseCarryingTheAnswer) {
  auto recorder = std::make_shared<Recorder>();
  client.addInterceptor(recorder);
  auto e = failureOf(client.get(server.url("/status/404")));
  EXPECT_EQ(e.kind(), HttpErrorKind::badResponse);
  // An assertion rather than an expectation, because the next lines dereference the answer.
  ASSERT_TRUE(e.response());
  EXPECT_EQ(e.response()->statusCode, 404);
  EXPECT_EQ(e.response()->data["error"]["message"], "EMAIL_EXISTS");
  EXPECT_FALSE(e.isNetworkFailure());
  EXPECT_EQ(recorder->lines.back(), "error badResponse");

  // A refused answer whose body isn't JSON keeps it as text and doesn't fail in the decoder.
  auto html = failureOf(client.get(server.url("/status/500")));
  EXPECT_EQ(html.response()->data, "<h1>oops</h1>");
}

TEST_F(HttpClientTest, BrokenJsonIsAClearFailureNotACrash) {
  auto e = failureOf(client.get(server.url("/badjson")));
  // Not badResponse: the status was in the 200s and just the decoding failed.
  EXPECT_EQ(e.kind(), HttpErrorKind::unknown);
  EXPECT_EQ(e.message(), "the answer is not valid JSON");
}

TEST_F(HttpClientTest, BodiesGoOutAsJsonFormOrBytes) {
  struct Case {
    RequestBody body;
    std::string contentType;
    std::string sent;
  };
  // No Content-Type header is set, so the type comes from the body. In the form case "a b&c" must
  // go out as "a%20b%26c", or the server would read a new field after the ampersand.
  const std::vector<Case> cases = {
      {RequestBody::fromJson({{"email", "a@b.c"}}), "application/json", R"({"email":"a@b.c"})"},
      {RequestBody::fromForm({{"grant_type", "refresh_token"}, {"refresh_token", "a b&c"}}),
       "application/x-www-form-urlencoded", "grant_type=refresh_token&refresh_token=a%20b%26c"},
      {RequestBody::fromBytes("\x01\x02", "application/octet-stream"), "application/octet-stream",
       "\x01\x02"},
  };
  for (const auto& c : cases) {
    RequestOptions o;
    o.headers.set("X-Test", "yes");
    auto r = await(client.post(server.url("/echo"), c.body, o));
    EXPECT_EQ(r.data["method"], "POST");
    EXPECT_EQ(r.data["contentType"], c.contentType);
    EXPECT_EQ(r.data["body"], c.sent);
    EXPECT_EQ(r.data["header"], "yes");
  }
}

TEST_F(HttpClientTest, BaseAddressAndBaseHeadersApply) {
  // The client takes its options in the constructor, so a lambda called on the spot prepares them.
  // "/echo" has no scheme and is joined to the base address.
  HttpClient based([&] {
    auto o = appOptions();
    o.baseUrl = server.url("");
    o.headers.set("X-Test", "from base");
    return o;
  }());
  auto r = await(based.post("/echo", RequestBody::fromJson({})));
  EXPECT_EQ(r.data["header"], "from base");
}

TEST_F(HttpClientTest, ReceiveTimeoutWhenTheAnswerIsLate) {
  ScopedFakeClock clock;
  auto f = client.get(server.url("/hang"));
  // Waits until the server holds the request, so that the clock moves during the receive phase and
  // not while connecting or sending.
  ASSERT_TRUE(runLoopUntil([&] { return server.waiting() == 1; }));
  // At 19 s, one short of the 20 s limit, the request must still be open; the next second reaches
  // the limit exactly.
  clock.advance(19s);
  EXPECT_FALSE(f.isDone());
  clock.advance(1s);
  auto e = failureOf(f);
  EXPECT_EQ(e.kind(), HttpErrorKind::receiveTimeout);
  EXPECT_TRUE(e.isNetworkFailure());
}

TEST_F(HttpClientTest, PerRequestTimeoutOnTheRealClock) {
  RequestOptions o;
  // Takes the place of the client's 20 s. The upper bound of 5 s below leaves room for a slow
  // machine, yet would catch the client's value being used.
  o.receiveTimeout = 200ms;
  Stopwatch sw;
  auto e = failureOf(client.get(server.url("/hang"), o));
  EXPECT_EQ(e.kind(), HttpErrorKind::receiveTimeout);
  EXPECT_GE(sw.elapsed(), 200ms);
  EXPECT_LT(sw.elapsed(), 5s);
}

TEST(HttpClientFailures, ConnectTimeoutWhenTheTlsHandshakeNeverEnds) {
  // The TCP connection comes up but the TLS handshake gets no reply. Since the connect phase
  // includes TLS, it is still open when the clock jumps 15 s.
  testing::SilentListener silent;
  ScopedFakeClock clock;
  HttpClient client(appOptions());
  auto f = client.get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  runLoopUntil([] { return false; }, 100ms);  // let the TCP connect happen for real
  clock.advance(15s);
  EXPECT_EQ(failureOf(f).kind(), HttpErrorKind::connectionTimeout);
}

TEST(HttpClientFailures, RefusedConnectionIsAConnectionError) {
  int port = 0;
  {
    testing::SilentListener closed;  // a port that was just free
    port = closed.port();
  }
  HttpClient client(appOptions());
  auto e = failureOf(client.get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  EXPECT_EQ(e.kind(), HttpErrorKind::connectionError);
  // No answer ever came, so the exception has none to carry.
  EXPECT_FALSE(e.response());
}

TEST(HttpClientFailures, UntrustedCertificateIsABadCertificate) {
  TestHttpServer tls(/*tls=*/true);
  HttpClient client(appOptions());
  auto e = failureOf(client.get(tls.url("/json")));
  EXPECT_EQ(e.kind(), HttpErrorKind::badCertificate) << e.what();
}

TEST_F(HttpClientTest, CancelTokenFailsTheRequestWithItsReason) {
  CancelToken token;
  RequestOptions o;
  // The options hold a copy of the token, yet cancel() on the original reaches the request, so the
  // copies share their state.
  o.cancelToken = token;
  auto f = client.get(server.url("/hang"), o);
  ASSERT_TRUE(runLoopUntil([&] { return server.waiting() == 1; }));
  token.cancel("T4R-103: run deadline");
  auto e = failureOf(f);
  EXPECT_EQ(e.kind(), HttpErrorKind::cancel);
  EXPECT_EQ(e.message(), "T4R-103: run deadline");

  // A token cancelled before the request: nothing goes out.
  auto again = failureOf(client.get(server.url("/json"), o));
  // The options still carry the token cancelled above.
  EXPECT_EQ(again.kind(), HttpErrorKind::cancel);
}

TEST_F(HttpClientTest, ByteRangeRequests) {
  struct Case {
    const char* range;
    std::size_t offset;
    std::size_t length;
  };
  // Both ends of a range count, so 1000-1009 is 10 bytes.
  for (const Case& c : {Case{"bytes=0-0", 0, 1}, Case{"bytes=1000-1009", 1000, 10}}) {
    RequestOptions o;
    o.headers.set("Range", c.range);
    o.responseType = ResponseType::bytes;
    o.receiveTimeout = 2s;
    auto r = await(client.get(server.url("/100MB.bin"), o));
    EXPECT_EQ(r.statusCode, 206);
    // An assertion, so that the loop below can't read past a short body.
    ASSERT_EQ(r.bytes.size(), c.length);
    for (std::size_t i = 0; i < c.length; ++i) {
      // The test file holds offset % 251 at each offset: 1000 gives 247, and 1004 wraps to 0. A
      // shifted range would therefore show up. The cast is needed because char may be signed,
      // which would make values above 127 negative.
      EXPECT_EQ(static_cast<unsigned char>(r.bytes[i]), (c.offset + i) % 251);
    }
  }
}

TEST_F(HttpClientTest, StreamedDownloadWithProgressStopsWhenTheReaderDoes) {
  RequestOptions o;
  // 0 to 41943039 is 41943040 bytes, or 40 MiB, the length expected below.
  o.headers.set("Range", "bytes=0-41943039");
  o.responseType = ResponseType::stream;
  o.receiveTimeout = 5s;
  std::int64_t progressed = 0, total = 0;
  o.onReceiveProgress = [&](std::int64_t got, std::int64_t all) {
    progressed = got;
    total = all;
  };
  auto r = await(client.get(server.url("/100MB.bin"), o));
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(r.statusCode, 206);
  EXPECT_EQ(r.stream->contentLength(), 41943040);
  std::int64_t got = 0;
  // Stops after 4 MiB, about a tenth of the range, so that much of the body is still unread when
  // the stream is cancelled.
  while (got < (4 << 20)) {
    auto piece = await(r.stream->next());
    ASSERT_TRUE(piece);
    got += static_cast<std::int64_t>(piece->size());
  }
  // next() reports progress before it hands over the piece, so the two counts agree as soon as the
  // await returns.
  EXPECT_EQ(progressed, got);
  EXPECT_EQ(total, 41943040);
  r.stream->cancel();
  // A cancelled stream gives the plain end, not a failure.
  EXPECT_FALSE(await(r.stream->next()).has_value());
  // The connection was dropped, not left half-read for the next request.
  EXPECT_EQ(await(client.get(server.url("/json"))).statusCode, 200);
}

TEST_F(HttpClientTest, ReceiveTimeoutBetweenPiecesOfAStreamedBody) {
  ScopedFakeClock clock;
  RequestOptions o;
  o.responseType = ResponseType::stream;
  o.receiveTimeout = 5s;
  auto r = await(client.get(server.url("/trickle"), o));
  std::size_t got = 0;
  // Takes in 3000 bytes first, so that the following read is the one left waiting.
  while (got < 3000) {
    auto piece = await(r.stream->next());
    ASSERT_TRUE(piece);
    got += piece->size();
  }
  // Started before the clock moves, because the receive time-out runs only while a read waits.
  auto stalled = r.stream->next();
  ASSERT_TRUE(runLoopUntil([&] { return server.waiting() == 1; }));
  clock.advance(5s);
  // get() doesn't turn the loop, so the read must already have settled.
  ASSERT_TRUE(stalled.isDone());
  try {
    stalled.get();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::receiveTimeout);
  }
}

// Hands out `pieces` buffers of zeros, one per ask, then ends.
struct ZeroSource {
  int pieces;
  // Counts the last ask too, the one answered with the end.
  int asks = 0;
  Future<std::optional<Bytes>> operator()() {
    ++asks;
    if (asks > pieces) return Future<std::optional<Bytes>>::fromValue(std::nullopt);
    return Future<std::optional<Bytes>>::fromValue(Bytes(65536, '\0'));
  }
};

TEST_F(HttpClientTest, StreamedUploadIsPulledPieceByPieceWithProgress) {
  // Shared, so that copies of the lambda below advance the same counter that the test reads
  // afterwards.
  auto source = std::make_shared<ZeroSource>(ZeroSource{20});
  RequestOptions o;
  o.sendTimeout = 11s;
  o.receiveTimeout = 5s;
  std::int64_t sent = 0;
  o.onSendProgress = [&](std::int64_t n, std::int64_t) { sent = n; };
  // With no length given, the client pulls until the source ends: 20 pieces of 65536 bytes make
  // 1310720, and the 21st ask gets the empty optional.
  auto r = await(
      client.post(server.url("/__up"),
                  RequestBody::fromStream([source] { return (*source)(); }, std::nullopt), o));
  EXPECT_EQ(r.data["received"], 20 * 65536);
  EXPECT_EQ(source->asks, 21);
  EXPECT_GE(sent, 20 * 65536);
}

TEST_F(HttpClientTest, UploadRefusedWithStatus500AfterTheBody) {
  auto source = std::make_shared<ZeroSource>(ZeroSource{4});
  RequestOptions o;
  o.headers.set("X-Fail", "1");
  auto e = failureOf(
      client.post(server.url("/__up"),
                  RequestBody::fromStream([source] { return (*source)(); }, std::nullopt), o));
  EXPECT_EQ(e.kind(), HttpErrorKind::badResponse);
  EXPECT_EQ(e.response()->statusCode, 500);
  // The whole body of 4 pieces, 262144 bytes, had arrived, so the refusal counts as an answer and
  // not as a failed send.
  EXPECT_EQ(server.uploaded(), 4 * 65536);
}

TEST_F(HttpClientTest, SendTimeoutWhenTheBodyStopsComing) {
  ScopedFakeClock clock;
  // Must live until the request has failed: dropping it would break the promise, and the source
  // would then fail instead of staying silent.
  Completer<std::optional<Bytes>> never;
  int asks = 0;
  auto source = [&]() -> Future<std::optional<Bytes>> {
    if (++asks == 1) return Future<std::optional<Bytes>>::fromValue(Bytes(65536, '\0'));
    return never.future();
  };
  auto f = client.post(server.url("/__up"), RequestBody::fromStream(source, std::nullopt));
  // Both halves matter: the first piece has arrived, and the source has been asked for a second,
  // so the upload now hangs on a future that doesn't complete.
  ASSERT_TRUE(runLoopUntil([&] { return server.uploaded() == 65536 && asks == 2; }));
  clock.advance(20s);
  EXPECT_EQ(failureOf(f).kind(), HttpErrorKind::sendTimeout);
}

TEST_F(HttpClientTest, FailingUploadSourceFailsTheRequestWithItsError) {
  // Has no co_await or co_return, so it is a plain function that throws from the call itself,
  // before any future exists.
  auto source = []() -> Future<std::optional<Bytes>> { throw std::runtime_error("disk gone"); };
  auto e = failureOf(client.post(server.url("/__up"), RequestBody::fromStream(source, 100)));
  EXPECT_EQ(e.kind(), HttpErrorKind::unknown);
  EXPECT_EQ(e.message(), "disk gone");
  // The source's own exception is kept beside the message.
  EXPECT_TRUE(e.cause());
}

TEST_F(HttpClientTest, InvalidAddressesFailClearlyWithoutEchoingThem) {
  // Each address takes a different way out of resolve(): the first has no scheme and can't be
  // parsed, the second has a scheme other than http(s), the third has an empty host.
  for (const char* url : {"not a url", "ftp://127.0.0.1/file?key=secret", "http:///nohost"}) {
    auto e = failureOf(client.get(url));
    EXPECT_EQ(e.kind(), HttpErrorKind::unknown) << url;
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

TEST(HttpClientLifetime, ClosingTheClientCancelsWhatIsInFlight) {
  TestHttpServer server;
  // Declared outside the block so that it outlives the client.
  Future<Response> f;
  {
    HttpClient client(appOptions());
    f = client.get(server.url("/hang"));
    ASSERT_TRUE(runLoopUntil([&] { return server.waiting() == 1; }));
  }
  // The coroutine finishes after the client is gone, which works because request() copied the
  // shared state and options before its first wait.
  EXPECT_EQ(failureOf(f).kind(), HttpErrorKind::cancel);
}

}  // namespace
}  // namespace kelbo::toolkit

namespace kelbo::toolkit {
namespace {

// A server that answers once with a raw text and closes: for answers cut short.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below finds out which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started after listen(), so a client may connect as soon as the constructor returns. The
    // thread uses this object's socket and must end before the object does.
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request headers. Closing a socket with input
      // still unread can reset the connection, and the client might then lose the answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a thread still blocked in accept() when no client came, so the join
    // can't hang on it. The socket is closed afterwards because the thread uses it until then.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An answer whose connection closes before the length it announced is a failure, never a short
// body taken for the whole.
TEST(HttpClientFailures, AnAnswerCutShortIsAConnectionError) {
  struct Case {
    const char* name;
    std::string answer;
    ResponseType type;
  };
  // Each answer announces 100 bytes and then closes after 3 ("abc") or 5 (the start of a JSON
  // object).
  const std::vector<Case> cases = {
      {"length, bytes", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", ResponseType::bytes},
      {"length, json",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":",
       ResponseType::json},
      {"length, stream read whole", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
       ResponseType::text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.answer);
    HttpClient client(appOptions());
    RequestOptions o;
    o.responseType = c.type;
    auto f = client.get(server.url(), o);
    // The limit of 10 s is below the client's receive time-out of 20 s, so a client that went on
    // waiting for the rest would fail here and not pass by timing out.
    ASSERT_TRUE(runLoopUntil([&] { return f.isDone(); }, 10s));
    ASSERT_TRUE(f.hasError());
    // Holds for the JSON case as well: the read fails before the decoder gets to see half a
    // document.
    EXPECT_EQ(failureOf(f).kind(), HttpErrorKind::connectionError);
  }
}

}  // namespace
}  // namespace kelbo::toolkit
