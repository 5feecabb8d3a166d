#include "kelbo-engine/ladder/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kelbo-engine/base/random.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/ladder/upgrade.h"
#include "kelbo-engine/ladder/ws_frame.h"

namespace kelbo::ladder {

namespace {
constexpr size_t kMaxDatagram = 65535;
constexpr auto kReadErrorPause = std::chrono::milliseconds(5);
// Datagrams read from the device per system call, and handed to it per system call.
constexpr size_t kRecvBatch = 32;
constexpr size_t kSendBatch = 32;
// The local socket's buffers, as large as the WireGuard device's own.
constexpr int kLocalSocketBuffer = 7 << 20;
constexpr const char* kNodeClosed = "the node closed the connection";
constexpr const char* kReplaced = "replaced by a new connection";

// WireGuard's handshake messages: a type byte, three zero bytes, then the indexes.
constexpr uint8_t kHandshakeInitiation = 1;
constexpr uint8_t kHandshakeResponse = 2;
constexpr uint8_t kCookieReply = 3;
constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieReplySize = 64;
constexpr size_t kInitiationSenderAt = 4;
constexpr size_t kResponseReceiverAt = 8;
constexpr size_t kCookieReceiverAt = 4;
constexpr size_t kMaxInitiators = 16;

bool IsMessage(const uint8_t* d, size_t n, uint8_t type, size_t size) {
  return n == size && d[0] == type && d[1] == 0 && d[2] == 0 && d[3] == 0;
}
uint32_t Index(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
}  // namespace

base::Error MakeStageError(std::string stage, std::string detail) {
  StageError se{std::move(stage), std::move(detail)};
  std::string text = se.Text();
  return base::Error::With(std::move(se), std::move(text));
}

Signal::Signal() : ctx_(base::Context::Background().WithCancel()) {}
void Signal::Close() const { ctx_.Cancel(); }
bool Signal::Closed() const { return ctx_.Done(); }
void Signal::Wait() const { ctx_.Wait(); }
int Signal::Fd() const { return ctx_.Fd(); }

bool Signal::WaitFor(const base::Context& ctx) const {
  for (;;) {
    if (Closed()) return true;
    if (ctx.Done()) return false;
    pollfd fds[2] = {{Fd(), POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, ctx.PollTimeoutMs());
    if (r < 0 && errno != EINTR) return Closed();
  }
}

// One WebSocket connection to the node and its two relay threads.
class WsLink {
 public:
  explicit WsLink(std::unique_ptr<TlsConn> c) : conn(std::move(c)), br(*conn) {}
  ~WsLink() { Join(); }

  // Records the first reason only; ends the connection so that both threads stop.
  bool Fail(base::Error why) {
    {
      std::lock_guard lk(err_mu);
      if (err) return false;
      err = std::move(why);
    }
    conn->Shutdown();
    done.Close();
    return true;
  }

  std::optional<base::Error> Err() const {
    if (!done.Closed()) return std::nullopt;
    std::lock_guard lk(err_mu);
    return err;
  }

  template <class Up, class Down>
  void Start(Up up_fn, Down down_fn) {
    std::lock_guard lk(join_mu);
    // A link that failed before it started (a Close racing a Reconnect) runs no threads.
    if (done.Closed()) return;
    up = std::thread(up_fn);
    down = std::thread(down_fn);
  }

  void Join() {
    std::lock_guard lk(join_mu);
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
  }

  std::unique_ptr<TlsConn> conn;
  BufReader br;    // used by the downlink only once the link runs
  std::mutex wmu;  // leaf: makes every frame's write whole (uplink frames and pongs)
  Signal done;

 private:
  mutable std::mutex err_mu;  // leaf
  std::optional<base::Error> err;
  std::mutex join_mu;  // taken by Start and Join only; never held by the relay threads
  std::thread up;
  std::thread down;
};

namespace {

// Opens one connection: TCP, pinned TLS and the upgrade, all within the attempt's time.
base::Result<std::shared_ptr<WsLink>> OpenConnection(const base::Context& parent,
                                                     const BridgeConfig& cfg) {
  auto timeout = cfg.Timeout > std::chrono::nanoseconds::zero()
                     ? cfg.Timeout
                     : std::chrono::nanoseconds(kDefaultBridgeTimeout);
  base::Context ctx = parent.WithTimeout(timeout);
  struct CancelOnExit {
    base::Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{ctx};

  // Outside text never reaches the request head with a line break in it.
  if (base::HasControl(cfg.Address)) {
    return base::Fail(
        MakeStageError("tcp", "the node address holds a control character; refusing to dial it"));
  }
  if (base::HasControl(cfg.Token)) {
    return base::Fail(MakeStageError(
        "upgrade", "the bearer token holds a control character; refusing to send it"));
  }

  auto fd = DialTcp(ctx, cfg.Address, cfg.Control);
  if (!fd) return base::Fail(MakeStageError("tcp", fd.error().message()));

  auto conn = TlsConn::Handshake(ctx, std::move(*fd), cfg.PinSHA256);
  if (!conn) {
    const base::Error& e = conn.error();
    return base::Fail(MakeStageError(e.Is<PinMismatch>() ? "pin" : "tls", e.message()));
  }

  auto link = std::make_shared<WsLink>(std::move(*conn));
  if (auto st = Upgrade(ctx, *link->conn, link->br, cfg.Address, cfg.Token); !st) {
    link->conn->Shutdown();
    return base::Fail(MakeStageError("upgrade", st.error().message()));
  }
  return link;
}

}  // namespace

Bridge::Bridge(Key, BridgeConfig cfg, UniqueFd udp, uint16_t port)
    : port_(port), udp_(std::move(udp)), cfg_(std::move(cfg)) {}

Bridge::~Bridge() {
  Close();
  if (local_.joinable()) local_.join();
}

base::Result<std::shared_ptr<Bridge>> OpenBridge(const base::Context& ctx, BridgeConfig cfg) {
  auto link = OpenConnection(ctx, cfg);
  if (!link) return std::unexpected(link.error());

  auto fail_udp = [&](const char* what) {
    std::string text =
        std::string("listen udp 127.0.0.1:0: ") + what + ": " + base::ErrnoText(errno);
    (*link)->conn->Shutdown();
    return base::Fail(text);
  };
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!udp) return fail_udp("socket");
  // The device hands over runs of datagrams faster than one wake-up of the local task takes
  // on a busy machine; the default buffer overflows and every loss costs the tunnelled flow
  // its rate. Forcing the size needs privilege, which the daemon has; otherwise the system's
  // ceiling applies.
  for (const auto& [force, plain] :
       {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(udp.Get(), SOL_SOCKET, force, &kLocalSocketBuffer,
                     sizeof kLocalSocketBuffer) != 0) {
      (void)::setsockopt(udp.Get(), SOL_SOCKET, plain, &kLocalSocketBuffer,
                         sizeof kLocalSocketBuffer);
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(udp.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail_udp("bind");
  socklen_t len = sizeof sa;
  if (::getsockname(udp.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail_udp("getsockname");
  }

  auto b =
      std::make_shared<Bridge>(Bridge::Key{}, std::move(cfg), std::move(udp), ntohs(sa.sin_port));
  b->link_ = *link;
  b->local_ = std::thread([raw = b.get()] { raw->LocalTask(); });
  b->Start(*link);
  return b;
}

void Bridge::Start(std::shared_ptr<WsLink> link) {
  WsLink* l = link.get();
  l->Start([this, l] { Uplink(*l); }, [this, l] { Downlink(*l); });
}

void Bridge::FailLink(WsLink& link, base::Error why) {
  if (!link.Fail(std::move(why))) return;
  // Wake the uplink waiting for datagrams; taking the lock orders this after its check.
  { std::lock_guard lk(out_mu_); }
  out_cv_.notify_all();
}

void Bridge::Uplink(WsLink& link) {
  const base::Context& ctx = link.done.AsContext();
  std::vector<uint8_t> frames;
  for (;;) {
    frames.clear();
    {
      std::unique_lock lk(out_mu_);
      out_cv_.wait(lk, [&] { return link.done.Closed() || out_count_ > 0; });
      if (link.done.Closed()) return;
      // Whatever is queued goes out in one write; the emptied buffer goes back for reuse.
      frames.swap(out_);
      out_count_ = 0;
    }
    base::Status st;
    {
      std::lock_guard lk(link.wmu);
      st = link.conn->Write(ctx, frames);
    }
    if (!st) {
      FailLink(link, st.error());
      return;
    }
  }
}

void Bridge::Downlink(WsLink& link) {
  const base::Context& ctx = link.done.AsContext();
  // The frames that arrived together go to the device in one system call; their payloads
  // keep their storage from one batch to the next.
  std::vector<Frame> frames(kSendBatch);
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<iovec, kSendBatch> iovs{};
  std::array<sockaddr_in, kSendBatch> tos{};
  size_t n = 0;
  auto flush = [&] {
    size_t sent = 0;
    while (sent < n) {
      const int r =
          ::sendmmsg(udp_.Get(), msgs.data() + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
      // Like any UDP path, a datagram the device cannot take is lost; the rest still go.
      sent += r > 0 ? static_cast<size_t>(r) : 1;
    }
    n = 0;
  };
  for (;;) {
    // Reading on could wait for the node: what is read goes out first.
    if (n == kSendBatch || (n > 0 && !FrameBuffered(link.br))) flush();
    Frame& f = frames[n];
    if (auto st = wsReadInto(link.br, ctx, f); !st) {
      flush();
      FailLink(link, st.error());
      return;
    }
    switch (f.opcode) {
      case kOpBinary: {
        fromNode_.fetch_add(1, std::memory_order_relaxed);
        const uint16_t port = DestinationFor(f.payload);
        if (port == 0) break;  // no device has spoken yet: nobody to give it to
        tos[n] = {};
        tos[n].sin_family = AF_INET;
        tos[n].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        tos[n].sin_port = htons(port);
        iovs[n] = {f.payload.data(), f.payload.size()};
        msgs[n] = {};
        msgs[n].msg_hdr.msg_name = &tos[n];
        msgs[n].msg_hdr.msg_namelen = sizeof tos[n];
        msgs[n].msg_hdr.msg_iov = &iovs[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
        break;
      }
      case kOpClose:
        flush();
        FailLink(link, base::Error(kNodeClosed));
        return;
      case kOpPing: {
        std::vector<uint8_t> pong = wsFrame(kOpPong, f.payload);
        base::Status st;
        {
          std::lock_guard lk(link.wmu);
          st = link.conn->Write(ctx, pong);
        }
        if (!st) {
          flush();
          FailLink(link, st.error());
          return;
        }
        break;
      }
      default:
        break;  // text, pong and reserved opcodes carry nothing for us
    }
  }
}

uint16_t Bridge::DestinationFor(const std::vector<uint8_t>& d) {
  std::optional<uint32_t> receiver;
  if (IsMessage(d.data(), d.size(), kHandshakeResponse, kResponseSize)) {
    receiver = Index(d.data() + kResponseReceiverAt);
  } else if (IsMessage(d.data(), d.size(), kCookieReply, kCookieReplySize)) {
    receiver = Index(d.data() + kCookieReceiverAt);
  }
  if (receiver) {
    std::lock_guard lk(allow_mu_);
    for (auto it = initiators_.rbegin(); it != initiators_.rend(); ++it) {
      if (it->first == *receiver) return it->second;
    }
  }
  return peer_.load(std::memory_order_acquire);
}

void Bridge::LocalTask() {
  // Up to a batch of datagrams per system call, framed outside the lock and queued under it
  // with one wake-up of the uplink: at full rate the device sends runs of datagrams, and one
  // call and one wake-up per datagram cost more than the copy.
  // Not filled in advance: only the pages datagrams land on become resident.
  const auto bufs = std::make_unique_for_overwrite<uint8_t[]>(kRecvBatch * kMaxDatagram);
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iovs{};
  std::array<sockaddr_storage, kRecvBatch> froms{};
  // One draw of random bytes masks a whole batch.
  std::array<uint8_t, 4 * kRecvBatch> mask_bytes{};
  std::vector<uint8_t> staged;
  std::array<size_t, kRecvBatch> ends{};  // where each staged frame ends
  const base::Context& stop = stop_.AsContext();
  for (;;) {
    if (auto st = WaitFd(stop, udp_.Get(), POLLIN); !st) return;  // closed
    for (size_t i = 0; i < kRecvBatch; ++i) {
      iovs[i] = {bufs.get() + i * kMaxDatagram, kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &froms[i];
      msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(udp_.Get(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (stop_.Closed()) return;
      readErrors_.fetch_add(1, std::memory_order_relaxed);
      stop.Sleep(kReadErrorPause);
      continue;
    }
    base::CryptoRandom().Fill(std::span(mask_bytes).first(4 * static_cast<size_t>(got)));
    staged.clear();
    size_t count = 0;
    for (int i = 0; i < got; ++i) {
      const uint8_t* data = bufs.get() + static_cast<size_t>(i) * kMaxDatagram;
      const size_t n = msgs[i].msg_len;
      const sockaddr_storage& from = froms[i];
      if (from.ss_family != AF_INET) continue;
      const auto& sin = reinterpret_cast<const sockaddr_in&>(from);
      const uint16_t port = ntohs(sin.sin_port);
      if (sin.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      {
        std::lock_guard lk(allow_mu_);
        if (!allowed_.contains(port)) continue;  // not one of our WireGuard devices
        // Under the lock, so that a port just disallowed never becomes the peer again.
        peer_.store(port, std::memory_order_release);
        if (IsMessage(data, n, kHandshakeInitiation, kInitiationSize)) {
          if (initiators_.size() >= kMaxInitiators) initiators_.pop_front();
          initiators_.emplace_back(Index(data + kInitiationSenderAt), port);
        }
      }
      fromLocal_.fetch_add(1, std::memory_order_relaxed);
      std::array<uint8_t, 4> mask{};
      std::memcpy(mask.data(), mask_bytes.data() + 4 * static_cast<size_t>(i), mask.size());
      AppendFrame(staged, kOpBinary, std::span<const uint8_t>(data, n), mask);
      ends[count++] = staged.size();
    }
    if (count == 0) continue;
    bool queued = false;
    {
      std::lock_guard lk(out_mu_);
      // Beyond the queue's capacity datagrams are dropped, as a UDP path would.
      size_t take = std::min(count, kQueueCapacity - std::min(out_count_, kQueueCapacity));
      while (take > 0 && out_.size() + ends[take - 1] > kQueueBytes) --take;
      if (take > 0) {
        const size_t bytes = ends[take - 1];
        if (out_.empty()) {
          out_.swap(staged);
          out_.resize(bytes);
        } else {
          out_.insert(out_.end(), staged.begin(), staged.begin() + static_cast<ptrdiff_t>(bytes));
        }
        out_count_ += take;
        queued = true;
      }
    }
    if (queued) out_cv_.notify_one();
  }
}

void Bridge::Close() {
  std::shared_ptr<WsLink> link;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    link = link_;
  }
  if (link) {
    FailLink(*link, base::Error(kClosedConnection));
    link->Join();
  }
  { std::lock_guard wait_for_reconnects(reconnect_mu_); }
  stop_.Close();
  if (local_.joinable()) local_.join();
  // Frees the port now: no thread of the bridge uses the socket any more.
  udp_.Reset();
}

Signal Bridge::Done() const {
  std::lock_guard lk(mu_);
  return link_->done;
}

std::optional<base::Error> Bridge::Err() const {
  std::shared_ptr<WsLink> link;
  {
    std::lock_guard lk(mu_);
    link = link_;
  }
  return link->Err();
}

std::string Bridge::LocalAddr() const { return "127.0.0.1:" + std::to_string(port_); }

base::Status Bridge::Reconnect(const base::Context& ctx) {
  BridgeConfig cfg;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(kClosedConnection);
    cfg = cfg_;
  }
  auto fresh = OpenConnection(ctx, cfg);
  if (!fresh) return std::unexpected(fresh.error());

  std::shared_ptr<WsLink> old;
  std::unique_lock<std::mutex> tail;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (*fresh)->conn->Shutdown();
      return base::Fail(kClosedConnection);
    }
    old = link_;
    link_ = *fresh;
    // Taken before mu_ is let go, so that a Close from now on waits for the old link's
    // threads to end before it closes the socket they send from.
    tail = std::unique_lock(reconnect_mu_);
  }
  FailLink(*old, base::Error(kReplaced));
  {
    // Datagrams queued for the old connection are stale handshakes or packets by now.
    std::lock_guard lk(out_mu_);
    out_.clear();
    out_count_ = 0;
  }
  old->Join();
  Start(*fresh);
  return {};
}

void Bridge::UpdateConfig(BridgeConfig cfg) {
  std::lock_guard lk(mu_);
  cfg_ = std::move(cfg);
}

void Bridge::AllowLocalPort(uint16_t port) {
  if (port == 0) return;
  std::lock_guard lk(allow_mu_);
  allowed_.insert(port);
}

void Bridge::DisallowLocalPort(uint16_t port) {
  std::lock_guard lk(allow_mu_);
  allowed_.erase(port);
  std::erase_if(initiators_, [port](const auto& i) { return i.second == port; });
  // A port given up may be bound next by anyone: it stops getting the node's datagrams.
  uint16_t expected = port;
  peer_.compare_exchange_strong(expected, 0);
}

std::string Bridge::Stats() const {
  return "local→node=" + std::to_string(fromLocal_.load()) +
         " node→local=" + std::to_string(fromNode_.load()) +
         " local_read_errors=" + std::to_string(readErrors_.load());
}

}  // namespace kelbo::ladder
