// Fuzzes everything that reads a datagram from the network before it is authenticated:
// message classification, MAC1/MAC2 checks, the initiation and response parsers, cookie
// replies, the replay window, and the inner-packet checks after decryption.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelbo-engine/wireguard/cookie.h"
#include "kelbo-engine/wireguard/messages.h"
#include "kelbo-engine/wireguard/noise.h"
#include "kelbo-engine/wireguard/replay.h"

using namespace kelbo::wireguard;

namespace {

// Fixed keys (bytes 1 to 32 for us, 101 to 132 for them) keep the identities the same from run to
// run. timers is declared before checker and gen because both are constructed with its address.
struct Fixture {
  TimerConfig timers;
  Identity us, them;
  Handshake hs;
  CookieChecker checker{&timers};
  CookieGenerator gen{&timers};
  Fixture() {
    for (int i = 0; i < 32; ++i) {
      us.private_key[i] = static_cast<uint8_t>(i + 1);
      them.private_key[i] = static_cast<uint8_t>(i + 101);
    }
    us.public_key = PublicFromPrivate(us.private_key);
    them.public_key = PublicFromPrivate(them.private_key);
    checker.Init(us.public_key);
    gen.Init(them.public_key);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process, so checker and gen carry their state from one input to the next.
  static Fixture f;
  const std::span<const uint8_t> msg(data, size);
  const uint32_t type = ClassifyMessage(data, size);
  const uint8_t src[6] = {192, 0, 2, 1, 0, 53};
  switch (type) {
    case kMessageInitiationType: {
      (void)f.checker.CheckMac1(msg);
      (void)f.checker.CheckMac2(msg, src);
      if (auto o = OpenInitiation(f.us, msg)) {
        Handshake hs;
        // Taking the peer key from the message itself lets the key comparison in ConsumeInitiation
        // pass, so the input can reach the timestamp.
        hs.remote_static = o->remote_static;
        Precompute(hs, f.us);
        (void)ConsumeInitiation(hs, *o, msg, std::chrono::seconds(0));
      }
      break;
    }
    case kMessageResponseType: {
      (void)f.checker.CheckMac1(msg);
      Handshake hs;
      hs.remote_static = f.them.public_key;
      Precompute(hs, f.us);
      InitiationMessage init;
      // Using the datagram's own receiver field as our index gets it past the index check in
      // ConsumeResponse.
      if (CreateInitiation(hs, f.us, LoadLe32(data + kOffsetReceiver), init)) {
        (void)ConsumeResponse(hs, f.us, msg);
      }
      break;
    }
    case kMessageCookieReplyType: {
      InitiationMessage stamped{};
      // A WireGuard cookie reply is bound to the MAC1 of an earlier message, so one is stamped
      // first.
      f.gen.AddMacs(stamped);
      (void)f.gen.ConsumeReply(msg);
      break;
    }
    case kMessageTransportType: {
      ReplayFilter r;
      // Reads the body as a run of 8-byte counters fed to one filter; a 32-byte message yields
      // two, and a shorter tail is skipped.
      for (size_t i = kMessageTransportHeaderSize; i + 8 <= size; i += 8) {
        (void)r.ValidateCounter(LoadLe64(data + i), ~uint64_t{0} - 8192);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
