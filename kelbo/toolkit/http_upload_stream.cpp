/*
 * Feeds GIO with bytes that a BodySource yields piece by piece. A read is served from the
 * leftovers of the last piece held in PullState; when none remain, readAsync calls the source and
 * answers its GTask once the returned future settles. ReadOp joins the two possible answers, a
 * piece or a cancellation, so that the task gets one of them. A failed source is reported twice:
 * as text in a GError to the reader, and as the original exception in the shared UploadFailure.
 */
#include "kelbo/toolkit/http_upload_stream.h"

#include <cstring>
#include <optional>
#include <string>

#include "kelbo/toolkit/loop.h"

namespace kelbo::toolkit::detail {
namespace {

struct PullState {
  BodySource source;
  std::shared_ptr<UploadFailure> failure;
  Bytes pending;
  // Count of bytes of `pending` already handed out.
  std::size_t offset = 0;
  // Set when the source yields an empty optional; from then on reads answer 0 without calling the
  // source.
  bool ended = false;

  // Copies what is left of the last piece; 0 when nothing is left.
  gssize copyPending(void* buffer, gsize count) {
    const std::size_t left = pending.size() - offset;
    if (left == 0) return 0;
    // A 10-byte piece read with a count of 4 gives 4, 4 and 2 bytes; the third read empties
    // `pending`, so the fourth finds nothing left.
    const std::size_t n = std::min<std::size_t>(left, count);
    std::memcpy(buffer, pending.data() + offset, n);
    offset += n;
    if (offset == pending.size()) {
      pending.clear();
      offset = 0;
    }
    return static_cast<gssize>(n);
  }
};

}  // namespace
}  // namespace kelbo::toolkit::detail

extern "C" {
typedef struct {
  GInputStream parent;
  // A raw pointer because GObject allocates the instance without running C++ constructors:
  // kelbo_pull_stream_init creates the state and finalize deletes it.
  kelbo::toolkit::detail::PullState* state;
} KelboPullStream;
typedef struct {
  GInputStreamClass parent_class;
} KelboPullStreamClass;
}

G_DEFINE_TYPE(KelboPullStream, kelbo_pull_stream, G_TYPE_INPUT_STREAM)

namespace kelbo::toolkit::detail {
namespace {

KelboPullStream* asPull(gpointer p) { return reinterpret_cast<KelboPullStream*>(p); }

// One outstanding read: answered once, by the source or by cancellation.
struct ReadOp {
  GObjectPtr<GTask> task;
  void* buffer = nullptr;
  gsize count = 0;
  GObjectPtr<GCancellable> cancellable;
  gulong handler = 0;
  bool answered = false;

  void disconnect() {
    // g_cancellable_disconnect() waits for a running handler to return, so calling this from
    // inside that handler would deadlock.
    if (handler && cancellable) g_cancellable_disconnect(cancellable.get(), handler);
    handler = 0;
  }
};

void onCancelled(GCancellable*, gpointer data) {
  // Copied, because the original is freed with the handler, which can happen before the posted
  // task runs.
  auto weak = *static_cast<std::weak_ptr<ReadOp>*>(data);
  // Answer from a loop task, not from inside g_cancellable_cancel().
  post([weak] {
    auto op = weak.lock();
    if (!op || op->answered) return;
    op->answered = true;
    op->disconnect();
    g_task_return_new_error(op->task.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED,
                            "Operation was cancelled");
  });
}

void readAsync(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
               GAsyncReadyCallback callback, gpointer user_data) {
  PullState* state = asPull(stream)->state;
  auto task = GObjectPtr<GTask>::adopt(g_task_new(stream, cancellable, callback, user_data));
  // With nothing pending, n is 0, and `ended` turns that into the end-of-stream answer.
  if (gssize n = state->copyPending(buffer, count); n > 0 || state->ended) {
    g_task_return_int(task.get(), n);
    return;
  }
  Future<std::optional<Bytes>> next;
  try {
    next = state->source();
  } catch (...) {
    // A source that throws at once takes the same path as one whose future fails later.
    next = Future<std::optional<Bytes>>::fromError(std::current_exception());
  }
  auto op = std::make_shared<ReadOp>();
  op->task = task;
  op->buffer = buffer;
  op->count = count;
  if (cancellable) {
    op->cancellable = GObjectPtr<GCancellable>::share(cancellable);
    // The handler holds only a weak pointer, since op owns the cancellable and a strong one would
    // form a cycle. On an already cancelled cancellable GLib calls onCancelled at once and returns
    // 0; the posted task then gives the answer.
    op->handler = g_cancellable_connect(
        cancellable, G_CALLBACK(onCancelled), std::make_unique<std::weak_ptr<ReadOp>>(op).release(),
        [](gpointer p) {
          std::unique_ptr<std::weak_ptr<ReadOp>> owned(static_cast<std::weak_ptr<ReadOp>*>(p));
        });
  }
  auto pieceState = next.state();
  // The raw `state` stays valid here: op keeps the task, and the task keeps a reference to the
  // stream that owns it.
  pieceState->listen([op, pieceState, state] {
    // After a cancellation the reader may have reused its buffer, so a late piece must not be
    // copied into it.
    if (op->answered) return;
    op->answered = true;
    op->disconnect();
    pieceState->markObserved();
    if (pieceState->error()) {
      if (!state->failure->error) state->failure->error = pieceState->error();
      // The text goes through "%s" because it may contain percent signs itself.
      g_task_return_new_error(op->task.get(), G_IO_ERROR, G_IO_ERROR_FAILED, "%s",
                              describeError(pieceState->error()).c_str());
      return;
    }
    auto piece = pieceState->take(false);
    if (!piece) {
      state->ended = true;
      g_task_return_int(op->task.get(), 0);
      return;
    }
    state->pending = std::move(*piece);
    state->offset = 0;
    g_task_return_int(op->task.get(), state->copyPending(op->buffer, op->count));
  });
}

gssize readFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gssize readSync(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  PullState* state = asPull(stream)->state;
  // Bytes already held, or a known end, can be answered at once. Waiting for a new piece would
  // block the very loop that has to deliver it.
  if (gssize n = state->copyPending(buffer, count); n > 0 || state->ended) return n;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                      "a streamed upload can only be read asynchronously");
  return -1;
}

gboolean closeSync(GInputStream*, GCancellable*, GError**) { return TRUE; }

void closeAsync(GInputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                gpointer user_data) {
  auto task = GObjectPtr<GTask>::adopt(g_task_new(stream, cancellable, callback, user_data));
  g_task_return_boolean(task.get(), TRUE);
}

gboolean closeFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

}  // namespace

// `failure` must not be null: it is dereferenced as soon as the source fails.
GObjectPtr<GInputStream> makeUploadStream(BodySource source,
                                          std::shared_ptr<UploadFailure> failure) {
  auto stream = GObjectPtr<GInputStream>::adopt(
      G_INPUT_STREAM(g_object_new(kelbo_pull_stream_get_type(), nullptr)));
  PullState* state = asPull(stream.get())->state;
  state->source = std::move(source);
  state->failure = std::move(failure);
  return stream;
}

}  // namespace kelbo::toolkit::detail

static void kelbo_pull_stream_finalize(GObject* object) {
  std::unique_ptr<kelbo::toolkit::detail::PullState> owned(
      kelbo::toolkit::detail::asPull(object)->state);
  // GObject requires chaining up to the parent; `owned` has its own copy of the pointer and frees
  // the state afterwards.
  G_OBJECT_CLASS(kelbo_pull_stream_parent_class)->finalize(object);
}

static void kelbo_pull_stream_class_init(KelboPullStreamClass* klass) {
  namespace d = kelbo::toolkit::detail;
  G_OBJECT_CLASS(klass)->finalize = kelbo_pull_stream_finalize;
  auto* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = d::readSync;
  // The asynchronous slots are replaced too, because GInputStream's defaults would run the
  // synchronous functions on a worker thread, away from the main loop.
  in->read_async = d::readAsync;
  in->read_finish = d::readFinish;
  in->close_fn = d::closeSync;
  in->close_async = d::closeAsync;
  in->close_finish = d::closeFinish;
}

static void kelbo_pull_stream_init(KelboPullStream* self) {
  self->state = std::make_unique<kelbo::toolkit::detail::PullState>().release();
}
