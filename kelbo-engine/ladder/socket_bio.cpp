/*
 * Moves TLS bytes between OpenSSL and a socket. Write and Read turn each OpenSSL request into one
 * send or recv, and a would-block result becomes a retry flag that asks OpenSSL to call again
 * later. The descriptor and the end-of-stream mark share the BIO's data word, which Read updates
 * and Ctrl reports from.
 */
#include "kelbo-engine/ladder/socket_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace kelbo::ladder {

namespace {

// The BIO's data word holds the descriptor and, in its low bit, whether the peer ended the
// stream: nothing to allocate or free.
int FdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)) >> 1); }
bool EofOf(BIO* b) { return (reinterpret_cast<intptr_t>(BIO_get_data(b)) & 1) != 0; }
// Descriptor 7 with the end seen is stored as 7 * 2 + 1 = 15; FdOf shifts that back to 7 and EofOf
// reads the low bit.
void SetData(BIO* b, int fd, bool eof) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the data word is the descriptor, not an address
  BIO_set_data(b, reinterpret_cast<void*>((static_cast<intptr_t>(fd) << 1) | (eof ? 1 : 0)));
}

bool Transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int Write(BIO* b, const char* data, size_t len, size_t* written) {
  // A retry flag left from an earlier call would make a hard error look like a wait.
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(FdOf(b), data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (Transient(errno)) BIO_set_retry_write(b);
  return 0;
}

int Read(BIO* b, char* data, size_t len, size_t* read) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(FdOf(b), data, len, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    SetData(b, FdOf(b), true);
    // With errno at zero, the TLS code can tell a peer's close from a socket error.
    errno = 0;
  } else if (Transient(errno)) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long Ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Sends are not buffered here, so there is nothing to flush, but OpenSSL takes any other
      // answer as a failure.
      return 1;
    case BIO_CTRL_EOF:
      return EofOf(b) ? 1 : 0;
    default:
      return 0;
  }
}

int Create(BIO* b) {
  SetData(b, -1, false);
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* Method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelbo socket");
    BIO_meth_set_write_ex(meth, Write);
    BIO_meth_set_read_ex(meth, Read);
    BIO_meth_set_ctrl(meth, Ctrl);
    BIO_meth_set_create(meth, Create);
    return meth;
  }();
  return m;
}

}  // namespace

BIO* NewSocketBio(int fd) {
  BIO* b = BIO_new(Method());
  if (b != nullptr) SetData(b, fd, false);
  return b;
}

}  // namespace kelbo::ladder
