// The application's HTTP client, on libsoup-3 and the main loop.
//
// A request goes through three time-outs of our own, each a timer that cancels the request
// with its own failure kind: connect (until the connection, TLS included, is ready), send
// (until the whole request is written) and receive (until the answer's headers arrive, and
// again for each piece of body read). A status outside 200-299 fails with badResponse and
// carries the answer. Interceptors see every request, answer and failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/http_types.h"

namespace kelbo::toolkit {

namespace detail {
class Exchange;
}

// The body of a stream answer, read piece by piece. Reading stops the receive time-out only
// while a read waits; dropping the stream or cancel() closes the connection.
class ResponseStream {
 public:
  ResponseStream(std::shared_ptr<detail::Exchange> exchange, RequestOptions request,
                 std::int64_t contentLength, std::shared_ptr<void> keepAlive);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // The next piece; an empty optional at the end. Fails with HttpException (receiveTimeout
  // between pieces, cancel, connectionError).
  Future<std::optional<Bytes>> next();
  void cancel();
  // The announced length of the body, or -1.
  std::int64_t contentLength() const { return contentLength_; }

 private:
  std::shared_ptr<detail::Exchange> exchange_;
  RequestOptions request_;
  std::int64_t contentLength_;
  std::int64_t received_ = 0;
  std::shared_ptr<void> keepAlive_;  // the request's cancel-token registration
  bool reading_ = false;
  bool ended_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(BaseOptions options = {});
  // Requests still in flight fail as cancelled.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  BaseOptions& options() { return options_; }
  const BaseOptions& options() const { return options_; }
  void addInterceptor(std::shared_ptr<Interceptor> interceptor);

  // Sends one request. Completes with the answer (status 200-299) or fails with HttpException.
  Future<Response> request(RequestOptions options);
  Future<Response> get(std::string url, RequestOptions options = {});
  Future<Response> post(std::string url, std::optional<RequestBody> body,
                        RequestOptions options = {});

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  BaseOptions options_;
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

}  // namespace kelbo::toolkit
