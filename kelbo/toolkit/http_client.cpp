/*
 * Runs HTTP requests on libsoup and the main loop, as coroutines that report failures as
 * HttpException. HttpClient::request resolves the address, tells the interceptors and lets perform
 * build the message, start an Exchange and either collect the body or hand it over as a
 * ResponseStream. Inside, failures travel as detail::HttpFailure, and dress adds the request
 * before they reach the caller. The client and its requests share one session and a list of weak
 * references to exchanges, through which closing the client aborts what is still in flight.
 */
#include "kelbo/toolkit/http_client.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

#include "kelbo/toolkit/http_exchange.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::toolkit {

// Running requests hold this through their own shared_ptr, so the session can outlive the
// HttpClient.
struct HttpClient::Shared {
  GObjectPtr<SoupSession> session;
  // Weak, so the list doesn't keep a finished exchange alive.
  std::vector<std::weak_ptr<detail::Exchange>> live;

  void track(const std::shared_ptr<detail::Exchange>& ex) {
    // Dead entries are swept whenever a request is added, so nothing has to be told when an
    // exchange ends.
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(ex);
  }
};

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;
constexpr const char* kCancelledText = "The request was cancelled";

std::string escapeComponent(const std::string& s) {
  // With no extra characters allowed and UTF-8 escaped too, "a b&c" becomes "a%20b%26c" and can't
  // split a field.
  GCharPtr escaped(g_uri_escape_string(s.c_str(), nullptr, FALSE));
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string encodeFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += escapeComponent(k) + "=" + escapeComponent(v);
  }
  return out;
}

bool isAbsolute(const std::string& url) {
  auto scheme = url.substr(0, url.find(':'));
  return url.find("://") != std::string::npos &&
         std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalpha(c); });
}

// Resolves the address against the base and adds the query parameters. Never puts the
// address into an error text: it may carry keys.
struct Resolved {
  // Owned here and freed by the destructor, so pass the struct by reference or pointer: a copy
  // would free the address twice.
  GUri* uri = nullptr;
  ~Resolved() {
    if (uri) g_uri_unref(uri);
  }
};

void resolve(const BaseOptions& base, RequestOptions& o, Resolved& out) {
  const std::string full = isAbsolute(o.url) ? o.url : base.baseUrl + o.url;
  GError* raw = nullptr;
  GUri* parsed = g_uri_parse(full.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), &raw);
  // Takes the GLib error so that it is freed when the throw below leaves the function.
  GErrorPtr error(raw);
  if (!parsed) throw detail::HttpFailure(HttpErrorKind::unknown, "the address is not valid");
  Resolved tmp;
  // Keeps the parsed address alive to the end of the function, because scheme and host below point
  // into it.
  tmp.uri = parsed;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (!scheme ||
      (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0)) {
    throw detail::HttpFailure(HttpErrorKind::unknown, "the address is not an http(s) address");
  }
  if (!host || !*host) throw detail::HttpFailure(HttpErrorKind::unknown, "the address has no host");
  std::string query = g_uri_get_query(parsed) ? g_uri_get_query(parsed) : "";
  if (!o.queryParameters.empty()) {
    // Parameters join a query already in the address: "/json?a=1" with key=v gives "a=1&key=v".
    if (!query.empty()) query += '&';
    query += encodeFields(o.queryParameters);
  }
  // A GUri can't be changed, so a new one is built. It takes over the parsed flags, so that the
  // parts are read in the same encoding, and leaves out the fragment, which isn't sent to servers.
  out.uri = g_uri_build(g_uri_get_flags(parsed), scheme, g_uri_get_userinfo(parsed), host,
                        g_uri_get_port(parsed), g_uri_get_path(parsed),
                        query.empty() ? nullptr : query.c_str(), nullptr);
  GCharPtr text(g_uri_to_string(out.uri));
  // Written back into the request so that interceptors and a later HttpException can read the
  // resolved parts.
  o.resolvedUrl = text ? text.get() : "";
  o.host = host;
  o.path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
}

// Invalid bytes become U+FFFD. Without this, a later dump() of the JSON value holding the text
// would throw by default.
std::string validUtf8(const Bytes& b) {
  GCharPtr valid(g_utf8_make_valid(b.data(), static_cast<gssize>(b.size())));
  return valid ? std::string(valid.get()) : std::string();
}

void decodeBody(ResponseType type, const Bytes& body, bool ok, Response& r) {
  switch (type) {
    case ResponseType::bytes:
      r.bytes = body;
      return;
    case ResponseType::text:
      r.data = validUtf8(body);
      return;
    case ResponseType::json: {
      const auto ct = r.headers.get("Content-Type");
      // An answer not labelled as JSON skips the parser and arrives as text, even if the caller
      // asked for JSON.
      if (ct && isJsonContentType(*ct)) {
        // The parser would discard an empty text as invalid, so an empty body is turned into null
        // first.
        if (body.empty()) {
          r.data = nullptr;
          return;
        }
        auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_discarded()) {
          r.data = std::move(doc);
          return;
        }
        // A refusal may come with a broken body; keep its text for the caller.
        if (ok) throw detail::HttpFailure(HttpErrorKind::unknown, "the answer is not valid JSON");
      }
      r.data = validUtf8(body);
      return;
    }
    // perform asks for text when it decodes a refused stream answer, so there is nothing to store
    // here.
    case ResponseType::stream:
      return;
  }
}

HttpException dress(const detail::HttpFailure& f, const RequestOptions& o,
                    std::optional<Response> response = std::nullopt) {
  return HttpException(f.kind, f.what(), o, std::move(response), f.cause);
}

// Calls the interceptors in the order they were added. An exception from one is reported and
// dropped, so it can't keep the others from running or fail the request.
template <class F>
void eachInterceptor(const std::vector<std::shared_ptr<Interceptor>>& list, F&& fn) {
  for (const auto& i : list) {
    try {
      fn(*i);
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }
}

struct Prepared {
  GObjectPtr<SoupMessage> message;
  std::shared_ptr<detail::UploadFailure> upload;
  // Stays -1 when there is no body or its length isn't known.
  std::int64_t sendTotal = -1;
};

Prepared prepare(const BaseOptions& base, const RequestOptions& o, GUri* uri) {
  Prepared p;
  p.message = GObjectPtr<SoupMessage>::adopt(soup_message_new_from_uri(o.method.c_str(), uri));
  if (!p.message) throw detail::HttpFailure(HttpErrorKind::unknown, "the request is not valid");
  SoupMessageHeaders* headers = soup_message_get_request_headers(p.message.get());
  HttpHeaders merged = base.headers;
  // The base headers went in first, so that those of the request can take their place.
  for (const auto& [n, v] : o.headers.fields()) merged.set(n, v);
  for (const auto& [n, v] : merged.fields())
    soup_message_headers_replace(headers, n.c_str(), v.c_str());
  if (!o.body) return p;

  const RequestBody& body = *o.body;
  // A Content-Type among the headers wins over the one the body brings. It is passed on with the
  // body below because libsoup sets the header from that argument.
  const std::string contentType = merged.get("Content-Type").value_or(body.contentType);
  auto setBytes = [&](const std::string& data) {
    // g_bytes_new copies the data, so the temporary string from dump() or encodeFields() may end
    // before the request is sent.
    GBytesPtr bytes(g_bytes_new(data.data(), data.size()));
    soup_message_set_request_body_from_bytes(p.message.get(), contentType.c_str(), bytes.get());
    p.sendTotal = static_cast<std::int64_t>(data.size());
  };
  switch (body.kind) {
    case RequestBody::Kind::json:
      // Invalid UTF-8 inside a string is replaced; the default handler would throw.
      setBytes(body.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      break;
    case RequestBody::Kind::form:
      setBytes(encodeFields(body.form));
      break;
    case RequestBody::Kind::bytes:
      setBytes(body.bytes);
      break;
    case RequestBody::Kind::stream: {
      // Handed to the upload stream here and to the exchange in perform, so both refer to the same
      // failure record.
      p.upload = std::make_shared<detail::UploadFailure>();
      auto stream = detail::makeUploadStream(body.source, p.upload);
      // A length of -1 tells libsoup that the size isn't known; over HTTP/1.1 the body then goes
      // out chunked.
      soup_message_set_request_body(p.message.get(), contentType.c_str(), stream.get(),
                                    body.length ? *body.length : -1);
      p.sendTotal = body.length ? *body.length : -1;
      break;
    }
  }
  return p;
}

// resolved points into the frame of request(), which waits for this coroutine and so outlives it.
// The other arguments are held by value across the waits.
Future<Response> perform(std::shared_ptr<HttpClient::Shared> shared, BaseOptions base,
                         RequestOptions o, Resolved* resolved) {
  Prepared prepared = prepare(base, o, resolved->uri);
  detail::PhaseTimeouts timeouts{o.connectTimeout.value_or(base.connectTimeout),
                                 o.sendTimeout.value_or(base.sendTimeout),
                                 o.receiveTimeout.value_or(base.receiveTimeout)};
  auto exchange =
      std::make_shared<detail::Exchange>(shared->session, prepared.message, timeouts,
                                         prepared.upload, o.onSendProgress, prepared.sendTotal);
  shared->track(exchange);
  // Shared because its life varies: for a collected body it ends with this coroutine, for a stream
  // it moves on into the ResponseStream, so the token keeps working while the caller reads.
  auto registration = std::make_shared<CancelRegistration>();
  if (o.cancelToken) {
    *registration = o.cancelToken->onCancel([weak = std::weak_ptr(exchange), t = *o.cancelToken] {
      if (auto ex = weak.lock()) {
        ex->abort(HttpErrorKind::cancel, t.reason().empty() ? kCancelledText : t.reason());
      }
    });
  }

  try {
    co_await exchange->start();
  } catch (const detail::HttpFailure& f) {
    throw dress(f, o);
  }

  SoupMessage* msg = exchange->message();
  Response r;
  r.statusCode = static_cast<int>(soup_message_get_status(msg));
  r.statusMessage = soup_message_get_reason_phrase(msg) ? soup_message_get_reason_phrase(msg) : "";
  SoupMessageHeadersIter iter;
  const char* name = nullptr;
  const char* value = nullptr;
  soup_message_headers_iter_init(&iter, soup_message_get_response_headers(msg));
  while (soup_message_headers_iter_next(&iter, &name, &value)) r.headers.add(name, value);
  r.request = o;
  const bool ok = r.statusCode >= 200 && r.statusCode <= 299;
  const ResponseType type = o.responseType.value_or(base.responseType);
  const std::int64_t length =
      soup_message_headers_get_content_length(soup_message_get_response_headers(msg));
  // libsoup returns 0 when no length was announced, so 0 is passed on as -1, unknown.
  const std::int64_t total = length > 0 ? length : -1;

  // A refused answer isn't streamed even if a stream was asked for: its body is collected below,
  // so that the HttpException can carry it as text.
  if (type == ResponseType::stream && ok) {
    r.stream = std::make_shared<ResponseStream>(exchange, o, total, registration);
    co_return r;
  }

  Bytes body;
  try {
    for (;;) {
      Bytes piece = co_await exchange->read(kReadPiece);
      if (piece.empty()) break;
      body += piece;
      // Checked after the piece is added, so the buffer can pass the limit by one piece before the
      // request is aborted.
      if (body.size() > base.maxBufferedBody) {
        exchange->abort(HttpErrorKind::unknown, "the answer is too large");
        throw detail::HttpFailure(HttpErrorKind::unknown, "the answer is too large");
      }
      if (o.onReceiveProgress) o.onReceiveProgress(static_cast<std::int64_t>(body.size()), total);
    }
    decodeBody(type == ResponseType::stream ? ResponseType::text : type, body, ok, r);
  } catch (const detail::HttpFailure& f) {
    // A refused answer keeps its status and headers even when its body can't be read; a failure
    // within 200-299 carries no answer.
    throw dress(f, o, ok ? std::nullopt : std::optional<Response>(r));
  }
  if (!ok) {
    throw HttpException(HttpErrorKind::badResponse,
                        "the server answered with status " + std::to_string(r.statusCode), o, r);
  }
  co_return r;
}

}  // namespace

ResponseStream::ResponseStream(std::shared_ptr<detail::Exchange> exchange, RequestOptions request,
                               std::int64_t contentLength, std::shared_ptr<void> keepAlive)
    : exchange_(std::move(exchange)),
      request_(std::move(request)),
      contentLength_(contentLength),
      keepAlive_(std::move(keepAlive)) {}

ResponseStream::~ResponseStream() { cancel(); }

void ResponseStream::cancel() {
  if (ended_) return;
  ended_ = true;
  exchange_->abort(HttpErrorKind::cancel, "the reader stopped");
}

// One read at a time. After the end, a failure or a cancel, further calls complete with the empty
// optional.
Future<std::optional<Bytes>> ResponseStream::next() {
  if (ended_) co_return std::nullopt;
  if (reading_) throw StateError("a read of this answer is already waiting");
  reading_ = true;
  // Holds the exchange for the wait even if the stream itself is dropped meanwhile.
  auto exchange = exchange_;
  Bytes piece;
  try {
    piece = co_await exchange->read(kReadPiece);
  } catch (const detail::HttpFailure& f) {
    reading_ = false;
    // Marks the stream as over, so the failure is told once and the next call gives the plain end.
    ended_ = true;
    throw dress(f, request_);
  }
  reading_ = false;
  if (piece.empty()) {
    ended_ = true;
    co_return std::nullopt;
  }
  received_ += static_cast<std::int64_t>(piece.size());
  if (request_.onReceiveProgress) request_.onReceiveProgress(received_, contentLength_);
  co_return piece;
}

HttpClient::HttpClient(BaseOptions options)
    : shared_(std::make_shared<Shared>()), options_(std::move(options)) {
  // No libsoup time-out: ours are per phase and per request.
  shared_->session =
      GObjectPtr<SoupSession>::adopt(soup_session_new_with_options("timeout", 0u, nullptr));
}

HttpClient::~HttpClient() {
  // Finished exchanges no longer lock and are skipped.
  for (auto& w : shared_->live) {
    if (auto ex = w.lock()) ex->abort(HttpErrorKind::cancel, "the client was closed");
  }
  // Idle keep-alive connections go with the client, not whenever libsoup next runs.
  soup_session_abort(shared_->session.get());
}

void HttpClient::addInterceptor(std::shared_ptr<Interceptor> interceptor) {
  interceptors_.push_back(std::move(interceptor));
}

// Ends in either onResponse or onError. An address that can't be resolved skips onRequest and goes
// straight to onError.
Future<Response> HttpClient::request(RequestOptions o) {
  // Copies taken before the first wait: the client may go away while this request runs.
  auto shared = shared_;
  auto base = options_;
  auto interceptors = interceptors_;

  // Failures are kept here instead of thrown at once, so that those from every stage pass the
  // interceptors at one place below.
  std::optional<HttpException> failure;
  Resolved resolved;
  try {
    // Done before onRequest so that interceptors can read host and path. Changes they make to url
    // or queryParameters come too late to alter where the request goes; changed headers or body
    // still count.
    resolve(base, o, resolved);
  } catch (const detail::HttpFailure& f) {
    failure.emplace(dress(f, o));
  }
  Response response;
  if (!failure) {
    eachInterceptor(interceptors, [&](Interceptor& i) { i.onRequest(o); });
    try {
      response = co_await perform(shared, base, o, &resolved);
    } catch (const HttpException& e) {
      failure.emplace(e);
    } catch (const detail::HttpFailure& f) {
      // perform dresses failures of the exchange itself; those that arrive here come from
      // prepare().
      failure.emplace(dress(f, o));
    } catch (...) {
      // An exception thrown by onReceiveProgress, for one, ends here and is kept as the cause.
      failure.emplace(HttpErrorKind::unknown, describeError(std::current_exception()), o,
                      std::nullopt, std::current_exception());
    }
  }
  if (!failure) {
    // Passed by reference, so what an interceptor changes is what the caller gets; the same goes
    // for onError.
    eachInterceptor(interceptors, [&](Interceptor& i) { i.onResponse(response); });
    co_return response;
  }
  eachInterceptor(interceptors, [&](Interceptor& i) { i.onError(*failure); });
  throw std::move(*failure);  // NOLINT(cert-err60-cpp): caught by reference, never copied
}

Future<Response> HttpClient::get(std::string url, RequestOptions options) {
  options.method = "GET";
  options.url = std::move(url);
  return request(std::move(options));
}

Future<Response> HttpClient::post(std::string url, std::optional<RequestBody> body,
                                  RequestOptions options) {
  options.method = "POST";
  options.url = std::move(url);
  // Without a body argument, one already set in options is still sent.
  if (body) options.body = std::move(body);
  return request(std::move(options));
}

}  // namespace kelbo::toolkit
