/*
 * Carries one libsoup request from sending to the end of its body: start() resolves once the
 * headers are in, and repeated read() calls then pull the body until one returns an empty piece.
 * The message's signals move the phase forward between those calls, and each phase change replaces
 * the single timer. A time-out or an outside abort() records its reason and cancels the shared
 * cancellable. The pending libsoup call then returns with an error, and failureFor() trades that
 * error for the recorded reason.
 */
#include "kelbo/toolkit/http_exchange.h"

#include "kelbo-engine/base/text.h"

namespace kelbo::toolkit::detail {
namespace {

std::string within(Duration d) { return base::FormatDuration(d); }

}  // namespace

Exchange::Exchange(GObjectPtr<SoupSession> session, GObjectPtr<SoupMessage> message,
                   PhaseTimeouts timeouts, std::shared_ptr<UploadFailure> upload,
                   std::function<void(std::int64_t, std::int64_t)> onSendProgress,
                   std::int64_t sendTotal)
    : session_(std::move(session)),
      message_(std::move(message)),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())),
      timeouts_(timeouts),
      upload_(std::move(upload)),
      onSendProgress_(std::move(onSendProgress)),
      sendTotal_(sendTotal) {
  // The message may outlive this exchange inside libsoup; every handler is disconnected in
  // the destructor, so the raw pointer never dangles.
  auto* msg = message_.get();
  handlers_[0] = g_signal_connect(msg, "starting", G_CALLBACK(&Exchange::onStarting), this);
  handlers_[1] = g_signal_connect(msg, "wrote-body", G_CALLBACK(&Exchange::onWroteBody), this);
  handlers_[2] =
      g_signal_connect(msg, "wrote-body-data", G_CALLBACK(&Exchange::onWroteBodyData), this);
  handlers_[3] = g_signal_connect(msg, "restarted", G_CALLBACK(&Exchange::onRestarted), this);
}

// Cannot run while a start() or read() is pending, because the pending call's data holds a shared
// pointer to the exchange.
Exchange::~Exchange() {
  for (gulong& h : handlers_) {
    if (h) g_signal_handler_disconnect(message_.get(), h);
  }
  // An answer not read to its end must not leave its connection for another request.
  if (!finished_) g_cancellable_cancel(cancellable_.get());
}

void Exchange::enterPhase(Phase p) {
  phase_ = p;
  // The old timer goes first, even when the new phase has no limit, so entering idle is how the
  // clock is stopped.
  phaseTimer_.cancel();
  Duration limit{0};
  switch (p) {
    case Phase::connecting:
      limit = timeouts_.connect;
      break;
    case Phase::sending:
      limit = timeouts_.send;
      break;
    case Phase::waiting:
    // Both phases use the receive limit, but read() enters reading anew for each piece. With a
    // limit of 30 s, ten pieces that take 20 s each pass, although the body takes 200 s in total.
    case Phase::reading:
      limit = timeouts_.receive;
      break;
    case Phase::idle:
      break;
  }
  if (limit.count() <= 0) return;
  // The timer holds only a weak pointer, so a running clock does not keep the exchange alive.
  phaseTimer_ = Timer::oneShot(limit, [weak = weak_from_this(), p] {
    if (auto self = weak.lock()) self->onPhaseTimeout(p);
  });
}

void Exchange::onPhaseTimeout(Phase p) {
  // The timer carries the phase it was armed for; one that fires after the exchange has moved on
  // is ignored.
  if (p != phase_) return;
  switch (p) {
    case Phase::connecting:
      abort(HttpErrorKind::connectionTimeout,
            "the connection was not ready within " + within(timeouts_.connect));
      break;
    case Phase::sending:
      abort(HttpErrorKind::sendTimeout,
            "the request was not sent within " + within(timeouts_.send));
      break;
    case Phase::waiting:
      abort(HttpErrorKind::receiveTimeout, "no answer within " + within(timeouts_.receive));
      break;
    case Phase::reading:
      abort(HttpErrorKind::receiveTimeout,
            "no data of the answer within " + within(timeouts_.receive));
      break;
    case Phase::idle:
      break;
  }
}

// Completes no future itself: a pending operation fails when libsoup reports the cancellation, and
// with none pending the next start() or read() fails at once. The reason is stored before
// cancelling, since failureFor() needs it to tell a time-out from a plain cancellation. Once the
// body has been read to its end this does nothing.
void Exchange::abort(HttpErrorKind kind, const std::string& message) {
  if (abort_ || finished_) return;
  abort_ = Abort{kind, message};
  phaseTimer_.cancel();
  g_cancellable_cancel(cancellable_.get());
}

void Exchange::onStarting(SoupMessage*, gpointer self) {
  auto* ex = static_cast<Exchange*>(self);
  if (ex->phase_ == Phase::connecting) ex->enterPhase(Phase::sending);
}

void Exchange::onWroteBody(SoupMessage*, gpointer self) {
  auto* ex = static_cast<Exchange*>(self);
  // Waiting follows only from sending. Without the check, a signal that came after the headers had
  // put the exchange in idle would arm a timer with no operation behind it.
  if (ex->phase_ == Phase::sending) ex->enterPhase(Phase::waiting);
}

void Exchange::onWroteBodyData(SoupMessage*, guint chunk, gpointer self) {
  auto* ex = static_cast<Exchange*>(self);
  // The signal gives the size of this piece alone, so the total is summed here: pieces of 4096 and
  // 1000 bytes report 4096, then 5096.
  ex->sent_ += chunk;
  if (ex->onSendProgress_) {
    // The handler is called from GLib's C code, which an exception must not unwind through.
    try {
      ex->onSendProgress_(ex->sent_, ex->sendTotal_);
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }
}

void Exchange::onRestarted(SoupMessage*, gpointer self) {
  // A redirect or a retry on a fresh connection: the clock starts again from connecting.
  auto* ex = static_cast<Exchange*>(self);
  if (ex->phase_ != Phase::idle) {
    // The body is written again from its start, so the reported progress drops back as well.
    ex->sent_ = 0;
    ex->enterPhase(Phase::connecting);
  }
}

std::optional<HttpFailure> Exchange::cutShort() const {
  // libsoup ends a body whose connection closed early as if it were whole; a body of a known
  // length that ended short is a broken answer, not a short one.
  SoupMessage* msg = message_.get();
  const guint status = soup_message_get_status(msg);
  // These answers carry no body even if they announce a length, so comparing the two would report
  // a break that never happened.
  if (std::string_view(soup_message_get_method(msg)) == "HEAD" || status == 204 || status == 304 ||
      status < 200) {
    return std::nullopt;
  }
  SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
  // Chunked bodies and those ended by closing the connection announce no length to compare with.
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) {
    return std::nullopt;
  }
  // A compressed body is counted after decoding; its announced length is of the coded form.
  const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
  if (coding && std::string_view(coding) != "identity") return std::nullopt;
  const auto expected =
      static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  if (received_ >= expected) return std::nullopt;
  return HttpFailure(HttpErrorKind::connectionError,
                     "the connection closed after " + std::to_string(received_) + " of " +
                         std::to_string(expected) + " bytes of the answer");
}

// The order of the checks matters: an abort or a failed upload source reaches libsoup's caller as
// an ordinary error, so the recorded causes are consulted before the GError. A null error is
// allowed and, with no recorded cause, gives kind unknown.
HttpFailure Exchange::failureFor(const GError* error) const {
  if (abort_) return HttpFailure(abort_->kind, abort_->message);
  if (upload_ && upload_->error) {
    try {
      // Rethrowing is the way to learn the type inside an exception_ptr; the original goes along
      // as the cause.
      std::rethrow_exception(upload_->error);
    } catch (const CancelledException& e) {
      return HttpFailure(HttpErrorKind::cancel, e.what(), upload_->error);
    } catch (...) {
      return HttpFailure(HttpErrorKind::unknown, describeError(upload_->error), upload_->error);
    }
  }
  const std::string text = error && error->message ? error->message : "unknown failure";
  if (!error) return HttpFailure(HttpErrorKind::unknown, text);
  if (error->domain == G_TLS_ERROR) {
    return HttpFailure(error->code == G_TLS_ERROR_BAD_CERTIFICATE ? HttpErrorKind::badCertificate
                                                                  : HttpErrorKind::connectionError,
                       text);
  }
  // Must precede the general G_IO_ERROR branch below, which would turn a cancellation into a
  // connectionError.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return HttpFailure(HttpErrorKind::cancel, "The request was cancelled");
  }
  if (error->domain == G_RESOLVER_ERROR) return HttpFailure(HttpErrorKind::connectionError, text);
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_TIMED_OUT && phase_ == Phase::connecting) {
      return HttpFailure(HttpErrorKind::connectionTimeout, text);
    }
    return HttpFailure(HttpErrorKind::connectionError, text);
  }
  return HttpFailure(HttpErrorKind::unknown, text);
}

Future<void> Exchange::start() {
  struct Call {
    std::shared_ptr<Exchange> self;
    Completer<void> done;
  };
  Completer<void> done;
  if (abort_) {
    done.completeError(failureFor(nullptr));
    return done.future();
  }
  enterPhase(Phase::connecting);
  soup_session_send_async(
      session_.get(), message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the Call released to libsoup below, so it is freed on every return path.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        auto& self = *call->self;
        GError* raw = nullptr;
        auto in = GObjectPtr<GInputStream>::adopt(
            soup_session_send_finish(SOUP_SESSION(source), result, &raw));
        GErrorPtr error(raw);
        if (!in) {
          // Built before the phase turns idle, because failureFor() reports a timed-out connect
          // only while the phase is still connecting.
          HttpFailure failure = self.failureFor(error.get());
          self.enterPhase(Phase::idle);
          call->done.completeError(failure);
          return;
        }
        self.enterPhase(Phase::idle);
        if (self.abort_) {
          // Aborted in the very turn the headers arrived: the abort wins.
          call->done.completeError(self.failureFor(nullptr));
          return;
        }
        self.body_ = std::move(in);
        call->done.complete();
      },
      std::make_unique<Call>(Call{shared_from_this(), done}).release());
  return done.future();
}

// One read at a time: a GInputStream refuses a second operation while one is pending. A piece may
// be shorter than max, and max must be above zero, since an empty result is taken for the end.
Future<Bytes> Exchange::read(std::size_t max) {
  struct Call {
    std::shared_ptr<Exchange> self;
    Completer<Bytes> done;
  };
  Completer<Bytes> done;
  if (abort_) {
    done.completeError(failureFor(nullptr));
    return done.future();
  }
  // Before start() has delivered a stream, or past the end, the answer is an empty piece and the
  // stream is not touched.
  if (!body_ || finished_) {
    done.complete(Bytes());
    return done.future();
  }
  enterPhase(Phase::reading);
  g_input_stream_read_bytes_async(
      body_.get(), max, G_PRIORITY_DEFAULT, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        auto& self = *call->self;
        GError* raw = nullptr;
        GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw));
        GErrorPtr error(raw);
        self.enterPhase(Phase::idle);
        if (!bytes) {
          call->done.completeError(self.failureFor(error.get()));
          return;
        }
        gsize n = 0;
        const auto* d = static_cast<const char*>(g_bytes_get_data(bytes.get(), &n));
        // Zero bytes without an error is the end of the stream. Only here can the received count
        // be compared with the announced length.
        if (n == 0) {
          self.finished_ = true;
          if (auto cut = self.cutShort()) {
            call->done.completeError(*cut);
            return;
          }
          call->done.complete(Bytes());
          return;
        }
        self.received_ += n;
        call->done.complete(Bytes(d, n));
      },
      std::make_unique<Call>(Call{shared_from_this(), done}).release());
  return done.future();
}

}  // namespace kelbo::toolkit::detail
