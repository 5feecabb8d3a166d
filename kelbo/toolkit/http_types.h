// The shapes the HTTP client speaks in: options, bodies, answers, failures and interceptors.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelbo/toolkit/cancel.h"
#include "kelbo/toolkit/errors.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::toolkit {

// Raw octets of a body.
using Bytes = std::string;

enum class HttpErrorKind {
  connectionTimeout,  // the connection (TCP and TLS) was not ready within the connect time-out
  sendTimeout,        // the request was not written within the send time-out
  receiveTimeout,     // the answer (headers or the next piece of body) was late
  badCertificate,     // the server's TLS certificate was refused
  badResponse,        // a status outside 200-299; the answer is attached
  cancel,             // the request's cancel token was cancelled
  connectionError,    // the connection failed or broke
  unknown,            // anything else (an unreadable answer, a failing upload source)
};
// The lower-camel-case name log lines use ("connectionTimeout", "badResponse", ...).
const char* httpErrorKindName(HttpErrorKind kind);

// Header fields in order; names compare without regard to case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields);
  std::optional<std::string> get(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Hands the HTTP client the next piece of a streamed upload when the client asks for it; an
// empty optional ends the body. The client asks for the next piece only after the previous
// one was taken, and stops asking when it no longer wants the body.
using BodySource = std::function<Future<std::optional<Bytes>>()>;

// Its implicit move is noexcept, as its members' are; the check reports a throw it finds
// inside nlohmann::json's move, which that library declares noexcept.
struct RequestBody {  // NOLINT(bugprone-exception-escape)
  enum class Kind { json, form, bytes, stream };
  Kind kind = Kind::bytes;
  nlohmann::json json;
  std::vector<std::pair<std::string, std::string>> form;
  Bytes bytes;
  BodySource source;
  std::optional<std::int64_t> length;  // a streamed body's length when known (else chunked)
  std::string contentType;

  // Sent as JSON text, "application/json".
  static RequestBody fromJson(nlohmann::json value);
  // Sent as "application/x-www-form-urlencoded" fields.
  static RequestBody fromForm(std::vector<std::pair<std::string, std::string>> fields);
  static RequestBody fromBytes(Bytes data, std::string contentType = "application/octet-stream");
  static RequestBody fromStream(BodySource source, std::optional<std::int64_t> length,
                                std::string contentType = "application/octet-stream");
};

// What the answer's body becomes.
enum class ResponseType {
  json,    // decoded JSON when the content type is JSON, else the text (as a JSON string)
  text,    // the body as text (as a JSON string)
  bytes,   // the raw body in Response::bytes
  stream,  // read piece by piece through Response::stream
};

struct RequestOptions {
  std::string method = "GET";
  // Absolute ("https://host/path"), or appended to the client's base address.
  std::string url;
  std::vector<std::pair<std::string, std::string>> queryParameters;
  HttpHeaders headers;
  std::optional<RequestBody> body;
  std::optional<ResponseType> responseType;  // default: the client's
  std::optional<Duration> connectTimeout;    // defaults: the client's; zero means none
  std::optional<Duration> sendTimeout;
  std::optional<Duration> receiveTimeout;
  std::optional<CancelToken> cancelToken;
  // Bytes of body received / sent so far, and the total when known (else -1).
  std::function<void(std::int64_t, std::int64_t)> onReceiveProgress;
  std::function<void(std::int64_t, std::int64_t)> onSendProgress;

  // Set by the client before the interceptors run: the address that goes out, and its host and
  // path (the only parts of it that log lines show).
  std::string resolvedUrl;
  std::string host;
  std::string path;
};

struct BaseOptions {
  std::string baseUrl;
  HttpHeaders headers;
  Duration connectTimeout{0};  // zero: no time-out of our own
  Duration sendTimeout{0};
  Duration receiveTimeout{0};
  ResponseType responseType = ResponseType::json;
  // A buffered body (json, text, bytes) larger than this fails instead of filling memory.
  std::size_t maxBufferedBody = 64u << 20;
};

class ResponseStream;

struct Response {
  int statusCode = 0;
  std::string statusMessage;
  HttpHeaders headers;
  // json and text answers: the decoded document, or the text as a JSON string.
  nlohmann::json data;
  // bytes answers: the raw body.
  Bytes bytes;
  // stream answers: the body, read piece by piece.
  std::shared_ptr<ResponseStream> stream;
  RequestOptions request;
};

class HttpException : public std::runtime_error {
 public:
  HttpException(HttpErrorKind kind, std::string message, RequestOptions request,
                std::optional<Response> response = std::nullopt,
                std::exception_ptr cause = nullptr);

  HttpErrorKind kind() const { return kind_; }
  const char* kindName() const { return httpErrorKindName(kind_); }
  // The failure's own message (never the address, headers or body).
  const std::string& message() const { return message_; }
  const RequestOptions& request() const { return request_; }
  // The answer, when there was one (always for badResponse).
  const std::optional<Response>& response() const { return response_; }
  // The error underneath (an upload source's failure), if any.
  std::exception_ptr cause() const { return cause_; }
  // Connection failed, or the connect, send or receive time-out passed.
  bool isNetworkFailure() const;

 private:
  HttpErrorKind kind_;
  std::string message_;
  RequestOptions request_;
  std::optional<Response> response_;
  std::exception_ptr cause_;
};

// Sees every request, answer and failure of a client, in the order interceptors were added.
// Interceptors observe; they may adjust a request's options before it goes out.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual void onRequest(RequestOptions& /*options*/) {}
  virtual void onResponse(Response& /*response*/) {}
  virtual void onError(HttpException& /*error*/) {}
};

// True for "application/json" and "+json" media types.
bool isJsonContentType(std::string_view contentType);

}  // namespace kelbo::toolkit
