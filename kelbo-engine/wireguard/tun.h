// The TUN side of the device: a source and sink of clear IP packets, read and written in
// batches. Packets sit at `offset` inside each buffer so that the device can put its 16-byte
// transport header in front of a packet and encrypt it in place without a copy.
#pragma once

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/wireguard/channel.h"

namespace kelbo::wireguard {

// Where the device puts packets inside its buffers (the transport header's size).
inline constexpr size_t kTunOffset = 16;

enum class TunEvent { kUp, kDown, kMtuUpdate };

// Detail of the error a closed TUN device answers; its text is "file already closed".
struct TunClosedError {};
inline constexpr const char* kErrFileAlreadyClosed = "file already closed";
inline base::Error TunClosed() {
  return base::Error::With(TunClosedError{}, kErrFileAlreadyClosed);
}

// Detail of a read whose batch held more packets than the buffers given (an offloaded
// super-packet split into too many segments). The packets that fit are returned with it; the
// reader may go on reading.
struct TooManySegmentsError {};
inline base::Error TooManySegments() {
  return base::Error::With(TooManySegmentsError{}, "too many segments");
}

// A packet that a read left inside the larger read it came from (a segment of a TCP
// super-packet), for the thread that seals it to cut out: the payload's copy and checksum then
// run beside the other segments' instead of one after another on the reader. Only the
// packet's leading headers are in the caller's buffer after the read.
class PacketSource {
 public:
  // Writes packet `index` whole into `out` (as long as the size the read gave) and lets go
  // of it; false when it cannot be written (then it is let go all the same).
  virtual bool Finish(int index, std::span<uint8_t> out) = 0;
  // Lets go of packet `index` unwritten.
  virtual void Release(int index) = 0;

 protected:
  ~PacketSource() = default;
};

struct PendingPacket {
  PacketSource* source = nullptr;  // null: the packet is whole in its buffer
  int index = 0;
};

class Tun {
 public:
  virtual ~Tun() = default;

  // Reads up to bufs.size() packets. Packet i lands at bufs[i][offset...] and its length in
  // sizes[i]. Returns the count (>= 1), or an error; after Close() the error is TunClosed().
  // sizes.size() >= bufs.size(). Blocks until a packet arrives or the device closes.
  virtual base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) = 0;
  // Read, where a packet may be left pending (pending[i].source set): its buffer then holds
  // only its first headers, enough to route it, and the caller must Finish or Release it.
  // pending.size() >= bufs.size().
  virtual base::Result<int> ReadPending(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                        std::span<PendingPacket> pending, size_t offset) {
    auto r = Read(bufs, sizes, offset);
    if (r) std::fill(pending.begin(), pending.begin() + *r, PendingPacket{});
    return r;
  }
  // Writes each bufs[i][offset...] as one packet. Returns the count written. Buffers may be
  // scribbled on in front of `offset` (offload headers).
  virtual base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) = 0;
  // How many packets one Read may return at most (the size of the reader's batch).
  virtual int BatchSize() const = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Up/down/MTU changes. Closed by Close().
  virtual Channel<TunEvent>& Events() = 0;
  // Closes the device; idempotent; wakes blocked readers.
  virtual base::Status Close() = 0;
};

}  // namespace kelbo::wireguard
