/*
 * Exchanges newline-ended text over Unix stream sockets, with coroutines on the GLib main loop.
 * runCall() and runSubscription() each take a Connection through connect(), writeAll() and
 * readChunk(), feed the chunks to a LineBuffer and take lines out of it. A call ends with its
 * first line; a subscription goes on until the stream ends, fails or is cancelled. A Connection
 * has at most one wait pending, and timers and cancellation break it through abort().
 */
#include "kelbo/tunnel_client/src/unix_transport.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "kelbo/toolkit/cancel.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/tunnel_client/src/line_buffer.h"
#include "kelbo/tunnel_client/vpn2.h"

namespace kelbo::tunnel_client {

namespace {

using toolkit::Completer;
using toolkit::Duration;
using toolkit::Future;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kSubscribeLine = "{\"cmd\":\"subscribe\"}\n";

std::string osMessage(int err) { return g_strerror(err); }

// One non-blocking Unix stream socket on the main loop. Every wait can be ended from outside
// with abort(), which is how time-outs and cancellation reach a coroutine that is waiting.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The source goes first, because it refers to the descriptor and holds a raw pointer to this
  // object.
  ~Connection() {
    dropSource();
    if (fd_ >= 0) ::close(fd_);
  }

  Future<void> connect(std::string path, Duration timeout) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ServiceUnreachable(osMessage(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size check leaves room for the terminating zero, which the cleared addr supplies. A zero
    // inside the path would cut it short or, as first byte on Linux, name an abstract socket.
    if (path.empty() || path.size() >= sizeof addr.sun_path ||
        path.find('\0') != std::string::npos) {
      throw ServiceUnreachable(osMessage(path.empty() ? ENOENT : ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) co_return;
    // After these two the attempt goes on by itself and its end shows as writability; any other
    // errno is final.
    if (errno != EINPROGRESS && errno != EINTR) throw ServiceUnreachable(osMessage(errno));
    toolkit::Timer timer = toolkit::Timer::oneShot(timeout, [this] {
      abort(std::make_exception_ptr(ServiceUnreachable(osMessage(ETIMEDOUT))));
    });
    co_await waitFor(G_IO_OUT);
    // Writability only tells that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) throw ServiceUnreachable(osMessage(err));
  }

  Future<void> writeAll(std::string data) {
    std::size_t off = 0;
    while (off < data.size()) {
      if (aborted_) std::rethrow_exception(aborted_);
      // Without MSG_NOSIGNAL, writing to a socket the peer has closed would raise SIGPIPE, which
      // by default ends the process; with it, send() fails with EPIPE.
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        co_await waitFor(G_IO_OUT);
        continue;
      }
      throw ServiceUnreachable(osMessage(n < 0 ? errno : EPIPE));
    }
  }

  // The next bytes; none at the end of the stream.
  Future<std::optional<std::string>> readChunk() {
    std::string buf(kReadChunk, '\0');
    for (;;) {
      if (aborted_) std::rethrow_exception(aborted_);
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        co_return buf;
      }
      if (n == 0) co_return std::nullopt;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw ServiceUnreachable(osMessage(errno));
      co_await waitFor(G_IO_IN);
    }
  }

  // Fails the present wait (and every later one) with `error`; the first error stays.
  void abort(std::exception_ptr error) {
    if (!aborted_) aborted_ = std::move(error);
    dropSource();
    if (waiter_) {
      // waiter_ is emptied before the completion, so that code resumed by it finds the place free
      // for a new waitFor(). ready() keeps the same order.
      auto w = std::move(*waiter_);
      waiter_.reset();
      w.completeError(aborted_);
    }
  }

 private:
  Future<void> waitFor(GIOCondition cond) {
    if (aborted_) return Future<void>::fromError(aborted_);
    dropSource();
    waiter_.emplace();
    auto future = waiter_->future();
    // Hang-up and error end the wait too. ready() does not look at the condition, so the caller's
    // next send(), recv() or getsockopt() finds out what happened.
    source_ = g_unix_fd_source_new(fd_, static_cast<GIOCondition>(cond | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(source_, G_SOURCE_FUNC(&Connection::ready), this, nullptr);
    // The null context is GLib's default one. Attaching takes a reference of its own; source_
    // keeps the one from creation, which ready() or dropSource() gives back.
    g_source_attach(source_, nullptr);
    return future;
  }

  static gboolean ready(int /*fd*/, GIOCondition /*cond*/, gpointer self) {
    auto* c = static_cast<Connection*>(self);
    // The source is ours to drop; returning REMOVE as well keeps GLib from calling again.
    g_source_unref(std::exchange(c->source_, nullptr));
    if (c->waiter_) {
      auto w = std::move(*c->waiter_);
      c->waiter_.reset();
      w.complete();
    }
    return G_SOURCE_REMOVE;
  }

  void dropSource() {
    if (!source_) return;
    // Destroying takes the source off the loop, so ready() is not called later with a stale
    // pointer; dropping the reference alone would leave it attached.
    g_source_destroy(source_);
    g_source_unref(std::exchange(source_, nullptr));
  }

  int fd_ = -1;
  GSource* source_ = nullptr;
  // Filled by waitFor() and emptied by whichever comes first, ready() or abort(), so that a wait
  // is completed once.
  std::optional<Completer<void>> waiter_;
  std::exception_ptr aborted_;
};

std::optional<std::string> usableLine(const LineBuffer::Line& line) {
  if (line.tooLong) return std::nullopt;
  if (!g_utf8_validate(line.text.data(), static_cast<gssize>(line.text.size()), nullptr)) {
    return std::nullopt;
  }
  return line.text;
}

// Looks at tooLong before calling usableLine(), which gives the same empty result for both kinds
// of bad line; a subscription skips those, a call must name the reason.
std::string replyLine(const LineBuffer::Line& line) {
  if (line.tooLong) {
    throw Vpn2FormatError("the reply is longer than " +
                          std::to_string(UnixSocketTransport::kMaxLineBytes) + " bytes");
  }
  auto text = usableLine(line);
  if (!text) throw Vpn2FormatError("the reply is not valid UTF-8");
  return *text;
}

// The strings are taken by value because the coroutine outlives the caller's statement; a
// reference could dangle after the first suspension.
Future<std::string> runCall(std::string path, std::string line, Duration timeout,
                            Completer<void> sent) {
  // Whatever happens, whoever waits for the line to go out is released.
  struct Release {
    Completer<void> sent;
    ~Release() { sent.complete(); }
  } release{sent};
  auto conn = std::make_shared<Connection>();
  co_await conn->connect(path, UnixSocketTransport::kConnectTimeout);
  // This time starts once the connection stands and covers both writing and waiting, so a call
  // with a 30 s timeout can last up to 35 s, counting kConnectTimeout.
  toolkit::Timer noAnswer =
      toolkit::Timer::oneShot(timeout, [weak = std::weak_ptr<Connection>(conn)] {
        if (auto c = weak.lock()) {
          c->abort(std::make_exception_ptr(ServiceUnreachable(ServiceUnreachable::kNoAnswer)));
        }
      });
  line += '\n';
  co_await conn->writeAll(std::move(line));
  sent.complete();
  LineBuffer buffer(UnixSocketTransport::kMaxLineBytes);
  for (;;) {
    if (auto l = buffer.next()) co_return replyLine(*l);
    auto chunk = co_await conn->readChunk();
    if (!chunk) {
      // The daemon may end its reply by closing instead of sending a newline; a close with nothing
      // left over is the error.
      if (auto l = buffer.finish()) co_return replyLine(*l);
      throw ServiceUnreachable(ServiceUnreachable::kClosed);
    }
    buffer.append(*chunk);
  }
}

// State shared by the coroutine, which holds it strongly, and the cancel callback, which holds it
// weakly, so the connection closes when runSubscription() ends.
struct Subscription {
  std::string path;
  std::function<void(const std::string&)> onLine;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onDone;
  Connection conn;
  bool cancelled = false;

  // Keeps a listener's exception out of the read loop, where it would pass for a broken
  // connection. The check on every delivery means that a listener cancelling in onError gets no
  // onDone.
  template <class F, class... A>
  void deliver(const F& f, A&&... a) {
    if (cancelled || !f) return;
    try {
      f(std::forward<A>(a)...);
    } catch (...) {
      toolkit::reportUncaughtError(std::current_exception());
    }
  }
};

// Completes from a task of its own, so that nothing of the subscription reaches its listener
// before subscribe() has returned to the code that will listen.
Future<void> nextTurn() {
  Completer<void> turn;
  toolkit::post([turn] { turn.complete(); });
  return turn.future();
}

Future<void> runSubscription(std::shared_ptr<Subscription> s) {
  std::exception_ptr failure;
  co_await nextTurn();
  try {
    if (s->cancelled) co_return;
    co_await s->conn.connect(s->path, UnixSocketTransport::kConnectTimeout);
    co_await s->conn.writeAll(kSubscribeLine);
    LineBuffer buffer(UnixSocketTransport::kMaxLineBytes);
    for (;;) {
      while (auto l = buffer.next()) {
        if (auto text = usableLine(*l)) s->deliver(s->onLine, *text);
        // onLine may have cancelled, in which case the lines still queued are dropped.
        if (s->cancelled) co_return;
      }
      auto chunk = co_await s->conn.readChunk();
      if (!chunk) {
        if (auto l = buffer.finish()) {
          if (auto text = usableLine(*l)) s->deliver(s->onLine, *text);
        }
        break;
      }
      buffer.append(*chunk);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancelling aborts the connection, so a pending wait ends in the catch above; that is not a
  // failure to report.
  if (s->cancelled) co_return;
  if (failure) s->deliver(s->onError, failure);
  s->deliver(s->onDone);
}

}  // namespace

UnixSocketTransport::Call UnixSocketTransport::start(std::string line, Duration timeout) const {
  Completer<void> sent;
  // The coroutine completes its own copy of the completer, so the future taken here relies on
  // copies sharing one state.
  Call call{runCall(path_, std::move(line), timeout, sent), sent.future()};
  return call;
}

toolkit::StreamSubscription UnixSocketTransport::subscribe(
    std::function<void(const std::string&)> onLine, std::function<void(std::exception_ptr)> onError,
    std::function<void()> onDone) const {
  auto s = std::make_shared<Subscription>();
  s->path = path_;
  s->onLine = std::move(onLine);
  s->onError = std::move(onError);
  s->onDone = std::move(onDone);
  // Nobody awaits this coroutine; its outcome reaches the listener through the callbacks.
  runSubscription(s).ignore();
  return toolkit::StreamSubscription([weak = std::weak_ptr<Subscription>(s)] {
    if (auto sub = weak.lock()) {
      // Set before the abort, because the abort may resume the coroutine, which must already see
      // it.
      sub->cancelled = true;
      sub->conn.abort(std::make_exception_ptr(toolkit::CancelledException("unsubscribed")));
    }
  });
}

}  // namespace kelbo::tunnel_client
