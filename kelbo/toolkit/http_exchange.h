// Internal to the HTTP client: one request on the wire. It drives libsoup's message, keeps the
// phase the request is in (connecting, sending, waiting for the answer, reading the body) and
// runs that phase's time-out as a timer that cancels the request with the phase's failure kind.
#pragma once

#include <libsoup/soup.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/gobject_ptr.h"
#include "kelbo/toolkit/http_types.h"
#include "kelbo/toolkit/http_upload_stream.h"

namespace kelbo::toolkit::detail {

// A failure of the exchange, before the client dresses it as an HttpException.
struct HttpFailure : std::runtime_error {
  HttpFailure(HttpErrorKind k, const std::string& m, std::exception_ptr c = nullptr)
      : std::runtime_error(m), kind(k), cause(std::move(c)) {}
  HttpErrorKind kind;
  std::exception_ptr cause;
};

struct PhaseTimeouts {
  Duration connect{0};
  Duration send{0};
  Duration receive{0};
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  enum class Phase { connecting, sending, waiting, reading, idle };

  Exchange(GObjectPtr<SoupSession> session, GObjectPtr<SoupMessage> message, PhaseTimeouts timeouts,
           std::shared_ptr<UploadFailure> upload,
           std::function<void(std::int64_t, std::int64_t)> onSendProgress, std::int64_t sendTotal);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the request and completes when the answer's headers are in. Fails with HttpFailure.
  Future<void> start();
  // The next piece of the answer's body, at most `max` bytes; empty at its end. Fails with
  // HttpFailure.
  Future<Bytes> read(std::size_t max);
  // Stops the request; a pending or later operation fails with `kind`. The first abort wins.
  void abort(HttpErrorKind kind, const std::string& message);

  SoupMessage* message() const { return message_.get(); }
  bool finished() const { return finished_; }

 private:
  struct Abort {
    HttpErrorKind kind;
    std::string message;
  };

  void enterPhase(Phase p);
  void onPhaseTimeout(Phase p);
  HttpFailure failureFor(const GError* error) const;
  // The failure of a body that ended before its announced length, if it did.
  std::optional<HttpFailure> cutShort() const;
  static void onStarting(SoupMessage*, gpointer self);
  static void onWroteBody(SoupMessage*, gpointer self);
  static void onWroteBodyData(SoupMessage*, guint chunk, gpointer self);
  static void onRestarted(SoupMessage*, gpointer self);

  GObjectPtr<SoupSession> session_;
  GObjectPtr<SoupMessage> message_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GInputStream> body_;
  PhaseTimeouts timeouts_;
  std::shared_ptr<UploadFailure> upload_;
  std::function<void(std::int64_t, std::int64_t)> onSendProgress_;
  std::int64_t sendTotal_;
  std::int64_t sent_ = 0;
  Phase phase_ = Phase::idle;
  Timer phaseTimer_;
  std::optional<Abort> abort_;
  bool finished_ = false;       // the body was read to its end
  std::uint64_t received_ = 0;  // body bytes read so far
  gulong handlers_[4] = {0, 0, 0, 0};
};

}  // namespace kelbo::toolkit::detail
