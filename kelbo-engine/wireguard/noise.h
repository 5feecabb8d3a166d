// The Noise_IKpsk2 handshake as the protocol builds it: the initiator's first message, the
// responder's answer, and the transport keys both derive. Pure functions over a Handshake
// state; the peer that owns the state provides the locking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "kelbo-engine/wireguard/crypto.h"
#include "kelbo-engine/wireguard/messages.h"

namespace kelbo::wireguard {

struct Identity {
  Key private_key{};
  Key public_key{};
  bool Valid() const { return !IsZero(private_key); }
  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity() { Wipe(private_key); }
};

using Timestamp = std::array<uint8_t, 12>;
using InitiationMessage = std::array<uint8_t, kMessageInitiationSize>;
using ResponseMessage = std::array<uint8_t, kMessageResponseSize>;

struct Handshake {
  enum class State {
    kZeroed,
    kInitiationCreated,
    kInitiationConsumed,
    kResponseCreated,
    kResponseConsumed
  };
  State state = State::kZeroed;
  HashValue hash{};
  Key chain_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  Key remote_static{};
  Key precomputed_static_static{};  // DH(our private, their public); zero when unusable
  Key preshared_key{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Timestamp last_timestamp{};  // greatest initiation timestamp accepted from this peer
  std::chrono::steady_clock::time_point last_initiation_consumed{};

  // Forgets the session under way (keeps the peer's keys and the replay guards).
  void ClearSession();
  ~Handshake();
};

// Recomputes precomputed_static_static after our key or the peer's key changed.
void Precompute(Handshake& hs, const Identity& id);

// Initiator: fills `msg` (MACs left zero for the cookie generator) and moves `hs` to
// kInitiationCreated.
bool CreateInitiation(Handshake& hs, const Identity& id, uint32_t local_index,
                      InitiationMessage& msg);

// Responder, first half: authenticates the initiator's static key (no peer known yet).
struct InitiationOpened {
  HashValue hash{};
  Key chain_key{};
  Key remote_ephemeral{};
  Key remote_static{};
  uint32_t sender = 0;
  ~InitiationOpened();
};
std::optional<InitiationOpened> OpenInitiation(const Identity& id, std::span<const uint8_t> msg);

// Responder, second half, with the peer that owns remote_static: decrypts the timestamp and,
// when it is newer than the last one and the peer is not flooding us, moves `hs` to
// kInitiationConsumed. `min_interval` is the least time between two accepted initiations.
bool ConsumeInitiation(Handshake& hs, InitiationOpened& opened, std::span<const uint8_t> msg,
                       std::chrono::nanoseconds min_interval);

// Responder: fills `msg` (MACs left zero) and moves `hs` to kResponseCreated.
bool CreateResponse(Handshake& hs, uint32_t local_index, ResponseMessage& msg);

// Initiator: takes the response to our initiation (hs in kInitiationCreated, receiver equal
// to our index) and moves `hs` to kResponseConsumed.
bool ConsumeResponse(Handshake& hs, const Identity& id, std::span<const uint8_t> msg);

struct SessionKeys {
  Key send{};
  Key recv{};
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  ~SessionKeys();
};
// Derives the transport keys from a finished handshake and wipes the handshake's secrets.
std::optional<SessionKeys> BeginSession(Handshake& hs);

// Compares two TAI64N timestamps (big-endian, so bytes compare as numbers).
bool TimestampAfter(const Timestamp& a, const Timestamp& b);

}  // namespace kelbo::wireguard
