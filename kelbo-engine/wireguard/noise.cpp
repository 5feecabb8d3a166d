/*
 * Runs both sides of WireGuard's Noise IKpsk2 handshake and derives the transport keys. An
 * initiator goes through CreateInitiation, ConsumeResponse and BeginSession; a responder through
 * OpenInitiation, ConsumeInitiation, CreateResponse and BeginSession. Precompute must have
 * succeeded for the peer before an initiation is created or consumed, and Handshake::state refuses
 * later steps taken out of order. Both sides must mix the same bytes into hash and chain_key in
 * the same order, or the next AEAD tag does not verify.
 */
#include "kelbo-engine/wireguard/noise.h"

#include <cstring>
#include <string_view>

namespace kelbo::wireguard {
namespace {

// Both strings are hashed into the starting state, so changing one byte breaks the handshake with
// other WireGuard implementations.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

ByteSpan Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct InitialState {
  Key chain_key;
  HashValue hash;
};
const InitialState& Initial() {
  // The starting state is the same for every handshake, so it is computed once; C++ makes this
  // static's initialization thread-safe.
  static const InitialState s = [] {
    InitialState st;
    st.chain_key = Hash({Str(kConstruction)});
    st.hash = Hash({st.chain_key, Str(kIdentifier)});
    return st;
  }();
  return s;
}

void MixHash(HashValue& h, ByteSpan data) { h = Hash({h, data}); }

void MixKey(Key& ck, ByteSpan data) {
  Key out;
  Kdf1(out, ck, data);
  ck = out;
  Wipe(out);
}

// Message layout offsets.
constexpr size_t kInitEphemeral = 8;
// The ephemeral ends at 8 + 32 = 40, the sealed static at 40 + 48 = 88 and the timestamp at 88 +
// 28 = 116, leaving 32 bytes of MACs in the 148.
constexpr size_t kInitStatic = 40;     // 32 + 16
constexpr size_t kInitTimestamp = 88;  // 12 + 16
constexpr size_t kRespEphemeral = 12;
// The ephemeral ends at 12 + 32 = 44 and the tag at 60, leaving 32 bytes of MACs in the 92.
constexpr size_t kRespEmpty = 44;  // 0 + 16

}  // namespace

Handshake::~Handshake() {
  Wipe(chain_key);
  Wipe(hash);
  Wipe(local_ephemeral);
  Wipe(precomputed_static_static);
  Wipe(preshared_key);
}

// Keeps the static-static secret, the preshared key, last_timestamp and last_initiation_consumed.
// Clearing the last two would let an old initiation be accepted again.
void Handshake::ClearSession() {
  Wipe(hash);
  Wipe(chain_key);
  Wipe(local_ephemeral);
  remote_ephemeral.fill(0);
  local_index = 0;
  remote_index = 0;
  state = State::kZeroed;
}

InitiationOpened::~InitiationOpened() {
  Wipe(chain_key);
  Wipe(hash);
}

SessionKeys::~SessionKeys() {
  Wipe(send);
  Wipe(recv);
}

// Failure is stored as an all-zero secret, which CreateInitiation and ConsumeInitiation test for
// and refuse. Run it again whenever our identity or the peer's static key changes.
void Precompute(Handshake& hs, const Identity& id) {
  if (!id.Valid() || !Dh(hs.precomputed_static_static, id.private_key, hs.remote_static)) {
    hs.precomputed_static_static.fill(0);
  }
}

// TAI64N is big-endian, so byte order is time order. Equal stamps are not after each other.
bool TimestampAfter(const Timestamp& a, const Timestamp& b) {
  return std::memcmp(a.data(), b.data(), a.size()) > 0;
}

bool CreateInitiation(Handshake& hs, const Identity& id, uint32_t local_index,
                      InitiationMessage& msg) {
  // Checked before anything is cleared, so a refusal leaves an existing handshake as it was.
  if (!id.Valid() || IsZero(hs.precomputed_static_static)) return false;
  msg.fill(0);
  hs.ClearSession();
  hs.hash = Initial().hash;
  hs.chain_key = Initial().chain_key;
  // The hash starts from the responder's static key; OpenInitiation mixes its own public key at
  // the same point.
  MixHash(hs.hash, hs.remote_static);

  hs.local_ephemeral = GeneratePrivate();
  const Key eph_pub = PublicFromPrivate(hs.local_ephemeral);
  StoreLe32(msg.data(), kMessageInitiationType);
  StoreLe32(msg.data() + kOffsetSender, local_index);
  std::memcpy(msg.data() + kInitEphemeral, eph_pub.data(), kKeySize);
  MixKey(hs.chain_key, eph_pub);
  MixHash(hs.hash, eph_pub);

  Key ss, key;
  bool ok = Dh(ss, hs.local_ephemeral, hs.remote_static);
  if (ok) {
    Kdf2(hs.chain_key, key, hs.chain_key, ss);
    // Nonce 0 is fine here because each derived key seals a single message.
    ok = AeadSeal(msg.data() + kInitStatic, key, 0, id.public_key, hs.hash);
    MixHash(hs.hash, ByteSpan(msg.data() + kInitStatic, kKeySize + kAeadTagSize));
  }
  if (ok) {
    Kdf2(hs.chain_key, key, hs.chain_key, hs.precomputed_static_static);
    const Timestamp ts = Tai64nNow();
    ok = AeadSeal(msg.data() + kInitTimestamp, key, 0, ts, hs.hash);
    // The last 32 bytes stay zero; the MACs are not this function's job.
    MixHash(hs.hash, ByteSpan(msg.data() + kInitTimestamp, ts.size() + kAeadTagSize));
  }
  Wipe(ss);
  Wipe(key);
  if (!ok) {
    hs.ClearSession();
    return false;
  }
  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationCreated;
  return true;
}

// Touches no Handshake, because the peer is unknown until its static key has been decrypted. The
// caller uses remote_static to find the peer and then calls ConsumeInitiation.
std::optional<InitiationOpened> OpenInitiation(const Identity& id, std::span<const uint8_t> msg) {
  if (msg.size() != kMessageInitiationSize || LoadLe32(msg.data()) != kMessageInitiationType ||
      !id.Valid())
    return std::nullopt;
  InitiationOpened o;
  o.sender = LoadLe32(msg.data() + kOffsetSender);
  o.hash = Initial().hash;
  o.chain_key = Initial().chain_key;
  MixHash(o.hash, id.public_key);
  std::memcpy(o.remote_ephemeral.data(), msg.data() + kInitEphemeral, kKeySize);
  MixKey(o.chain_key, o.remote_ephemeral);
  MixHash(o.hash, o.remote_ephemeral);

  Key ss, key;
  bool ok = Dh(ss, id.private_key, o.remote_ephemeral);
  if (ok) {
    Kdf2(o.chain_key, key, o.chain_key, ss);
    ok = AeadOpen(o.remote_static.data(), key, 0, msg.subspan(kInitStatic, kKeySize + kAeadTagSize),
                  o.hash);
  }
  Wipe(ss);
  Wipe(key);
  if (!ok) return std::nullopt;
  // Mixed in only after opening, since the sender sealed the field against the hash as it stood
  // before.
  MixHash(o.hash, msg.subspan(kInitStatic, kKeySize + kAeadTagSize));
  return o;
}

// Opening the timestamp with the static-static secret proves that the sender holds the claimed
// static key. msg must be the one OpenInitiation accepted, as its size is not checked again.
// o.chain_key advances even when the result is false, so use each opened initiation once.
bool ConsumeInitiation(Handshake& hs, InitiationOpened& o, std::span<const uint8_t> msg,
                       std::chrono::nanoseconds min_interval) {
  if (IsZero(hs.precomputed_static_static) || !Equal(hs.remote_static, o.remote_static))
    return false;
  Key key;
  Kdf2(o.chain_key, key, o.chain_key, hs.precomputed_static_static);
  Timestamp ts;
  const bool ok =
      AeadOpen(ts.data(), key, 0, msg.subspan(kInitTimestamp, ts.size() + kAeadTagSize), o.hash);
  Wipe(key);
  if (!ok) return false;
  MixHash(o.hash, msg.subspan(kInitTimestamp, ts.size() + kAeadTagSize));

  // An initiation that is not newer than the last one is a replay; one too soon after the
  // last is a flood. Either way the current session stays as it is.
  const auto now = std::chrono::steady_clock::now();
  if (!TimestampAfter(ts, hs.last_timestamp)) return false;
  // A default time point means nothing has been consumed yet, so the first initiation is not held
  // to the interval.
  if (hs.last_initiation_consumed != std::chrono::steady_clock::time_point{} &&
      now - hs.last_initiation_consumed < min_interval)
    return false;

  // The handshake changes only from here on, after the last check. Clearing comes first because it
  // would zero the fields copied below.
  hs.ClearSession();
  hs.hash = o.hash;
  hs.chain_key = o.chain_key;
  hs.remote_ephemeral = o.remote_ephemeral;
  hs.remote_index = o.sender;
  hs.last_timestamp = ts;
  hs.last_initiation_consumed = now;
  hs.state = Handshake::State::kInitiationConsumed;
  return true;
}

bool CreateResponse(Handshake& hs, uint32_t local_index, ResponseMessage& msg) {
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  msg.fill(0);
  StoreLe32(msg.data(), kMessageResponseType);
  StoreLe32(msg.data() + kOffsetSender, local_index);
  StoreLe32(msg.data() + kOffsetReceiver, hs.remote_index);

  hs.local_ephemeral = GeneratePrivate();
  const Key eph_pub = PublicFromPrivate(hs.local_ephemeral);
  std::memcpy(msg.data() + kRespEphemeral, eph_pub.data(), kKeySize);
  MixHash(hs.hash, eph_pub);
  MixKey(hs.chain_key, eph_pub);

  Key ss, tau, key;
  bool ok = Dh(ss, hs.local_ephemeral, hs.remote_ephemeral);
  if (ok) {
    MixKey(hs.chain_key, ss);
    // The initiator must compute the same two secrets in this order: ephemeral with ephemeral,
    // then its static with our ephemeral.
    ok = Dh(ss, hs.local_ephemeral, hs.remote_static);
  }
  if (ok) {
    MixKey(hs.chain_key, ss);
    // Binds the preshared key into the chain key, the hash and the sealing key, so a mismatch
    // makes the tag fail in ConsumeResponse.
    Kdf3(hs.chain_key, tau, key, hs.chain_key, hs.preshared_key);
    MixHash(hs.hash, tau);
    ok = AeadSeal(msg.data() + kRespEmpty, key, 0, {}, hs.hash);
    MixHash(hs.hash, ByteSpan(msg.data() + kRespEmpty, kAeadTagSize));
  }
  Wipe(ss);
  Wipe(tau);
  Wipe(key);
  if (!ok) {
    hs.ClearSession();
    return false;
  }
  hs.local_index = local_index;
  hs.state = Handshake::State::kResponseCreated;
  return true;
}

bool ConsumeResponse(Handshake& hs, const Identity& id, std::span<const uint8_t> msg) {
  if (msg.size() != kMessageResponseSize || LoadLe32(msg.data()) != kMessageResponseType)
    return false;
  // The echoed index ties the response to the initiation now waiting; a late answer to one with
  // another index is refused.
  if (hs.state != Handshake::State::kInitiationCreated ||
      LoadLe32(msg.data() + kOffsetReceiver) != hs.local_index || !id.Valid())
    return false;
  // Work on copies so that a forged response leaves the waiting initiation intact.
  HashValue hash = hs.hash;
  Key ck = hs.chain_key;
  Key remote_eph;
  std::memcpy(remote_eph.data(), msg.data() + kRespEphemeral, kKeySize);
  MixHash(hash, remote_eph);
  MixKey(ck, remote_eph);

  Key ss, tau, key;
  bool ok = Dh(ss, hs.local_ephemeral, remote_eph);
  if (ok) {
    MixKey(ck, ss);
    // Our static private key with their ephemeral gives the secret the responder got from its
    // ephemeral and our static public key.
    ok = Dh(ss, id.private_key, remote_eph);
  }
  if (ok) {
    MixKey(ck, ss);
    Kdf3(ck, tau, key, ck, hs.preshared_key);
    MixHash(hash, tau);
    // The plaintext is empty; one byte exists only because C++ has no zero-length arrays.
    uint8_t empty[1];
    ok = AeadOpen(empty, key, 0, msg.subspan(kRespEmpty, kAeadTagSize), hash);
    MixHash(hash, msg.subspan(kRespEmpty, kAeadTagSize));
  }
  Wipe(ss);
  Wipe(tau);
  Wipe(key);
  if (ok) {
    hs.hash = hash;
    hs.chain_key = ck;
    hs.remote_ephemeral = remote_eph;
    hs.remote_index = LoadLe32(msg.data() + kOffsetSender);
    hs.state = Handshake::State::kResponseConsumed;
  }
  Wipe(hash);
  Wipe(ck);
  return ok;
}

// The two derived keys are assigned crosswise, so the initiator's send key is the responder's recv
// key. A finished handshake yields one session: the state is cleared, and a second call returns
// nullopt.
std::optional<SessionKeys> BeginSession(Handshake& hs) {
  SessionKeys k;
  Key first, second;
  if (hs.state == Handshake::State::kResponseConsumed) {
    Kdf2(first, second, hs.chain_key, {});
    k.send = first;
    k.recv = second;
    k.initiator = true;
  } else if (hs.state == Handshake::State::kResponseCreated) {
    Kdf2(first, second, hs.chain_key, {});
    k.recv = first;
    k.send = second;
    k.initiator = false;
  } else {
    return std::nullopt;
  }
  Wipe(first);
  Wipe(second);
  // Must be copied before ClearSession, which zeroes both indices.
  k.local_index = hs.local_index;
  k.remote_index = hs.remote_index;
  hs.ClearSession();
  return k;
}

}  // namespace kelbo::wireguard
