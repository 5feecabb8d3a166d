/*
 * Exercises the text protocol's parser and formatter, and the prefix table that maps addresses to
 * owners. A long "set" text checks that lines build up a plan peer by peer, and a table of
 * one-fault texts checks which errno each refusal carries. The formatter is compared with a whole
 * expected answer, so a changed order or a missing line fails it. The prefix table is used
 * directly, with plain ints standing in as owners. The tests share only two constant key strings
 * and can run in any order.
 */
#include "kelbo-engine/wireguard/uapi.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "kelbo-engine/wireguard/device.h"

namespace kelbo::wireguard {
namespace {

// A key is 32 bytes, so its hex form has 64 digits. kA repeats one digit and kB runs through all
// sixteen, so swapped nibbles or bytes would show in a round trip of kB.
const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The first four lines describe the interface. Each public_key line then opens a new peer and the
// lines after it belong to that peer, so this text yields two peers: kB with three prefixes, then
// kA marked for removal.
TEST(Uapi, ParsesEveryKey) {
  const std::string text = "private_key=" + kA +
                           "\nlisten_port=51820\nfwmark=30320\nreplace_peers=true\n"
                           "public_key=" +
                           kB + "\nupdate_only=true\npreshared_key=" + kA +
                           "\nendpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                           "allowed_ip=192.0.2.77/24\nprotocol_version=1\n"
                           "public_key=" +
                           kA + "\nremove=true\nendpoint=[2001:db8::1]:443\n";
  auto plan = ParseSet(text);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(KeyHex(*plan->private_key), kA);
  // These fields are optionals, and an empty optional never equals a value, so the comparison also
  // proves that the line was seen.
  EXPECT_EQ(plan->listen_port, 51820);
  EXPECT_EQ(plan->fwmark, 30320u);
  EXPECT_TRUE(plan->replace_peers);
  ASSERT_EQ(plan->peers.size(), 2u);
  const PeerSet& p = plan->peers[0];
  EXPECT_EQ(KeyHex(p.public_key), kB);
  EXPECT_TRUE(p.update_only);
  EXPECT_EQ(p.endpoint->DstToString(), "203.0.113.5:51820");
  EXPECT_EQ(p.persistent_keepalive, 25);
  EXPECT_TRUE(p.replace_allowed_ips);
  ASSERT_EQ(p.allowed_ips.size(), 3u);
  EXPECT_EQ(p.allowed_ips[2].ToString(), "192.0.2.0/24");  // host bits cleared
  EXPECT_TRUE(plan->peers[1].remove);
  EXPECT_EQ(plan->peers[1].endpoint->DstToString(), "[2001:db8::1]:443");
}

// One refused text with the errno it must produce. The name becomes part of the test's name, so it
// must be unique and use only letters, digits and underscores.
struct BadLine {
  const char* name;
  std::string text;
  int errno_value;
};

class UapiRefusal : public ::testing::TestWithParam<BadLine> {};

TEST_P(UapiRefusal, IsRefusedWithoutLeakingValues) {
  auto plan = ParseSet(GetParam().text);
  ASSERT_FALSE(plan) << GetParam().name;
  // The errno travels as a typed cause inside the error, which a caller has to unwrap. The message
  // is checked separately for its line prefix.
  const IpcError* e = plan.error().As<IpcError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->errno_value, GetParam().errno_value);
  EXPECT_NE(plan.error().message().find("uapi: line"), std::string::npos);
  // Only the non_hex_key and psk_bad rows contain "zzzz". For the other rows this check passes
  // trivially.
  EXPECT_EQ(plan.error().message().find("zzzz"), std::string::npos);  // no key material
}

// Numeric rows sit just past a limit: 65536 is one above the largest 16-bit port, and /33 is one
// above an IPv4 address's 32 bits. The non_hex_key row has 60 + 4 = 64 characters, so its length
// is right and only the digits can be at fault. An endpoint line before any public_key gives
// EPROTO, like an unknown interface key, because no peer is open yet.
INSTANTIATE_TEST_SUITE_P(
    Table, UapiRefusal,
    ::testing::Values(
        BadLine{"no_equals", "private_key\n", EINVAL}, BadLine{"empty_key", "=1\n", EINVAL},
        BadLine{"short_key", "private_key=abcd\n", EINVAL},
        BadLine{"non_hex_key", "private_key=" + std::string(60, 'a') + "zzzz\n", EINVAL},
        BadLine{"port_range", "listen_port=65536\n", EINVAL},
        BadLine{"port_text", "listen_port=abc\n", EINVAL},
        BadLine{"mark_negative", "fwmark=-1\n", EINVAL},
        BadLine{"replace_peers_false", "replace_peers=false\n", EINVAL},
        BadLine{"unknown_interface_key", "colour=blue\n", EPROTO},
        BadLine{"peer_key_before_public_key", "endpoint=192.0.2.1:1\n", EPROTO},
        BadLine{"unknown_peer_key", "public_key=" + kB + "\ncolour=blue\n", EPROTO},
        BadLine{"endpoint_no_port", "public_key=" + kB + "\nendpoint=192.0.2.1\n", EINVAL},
        BadLine{"endpoint_hostname", "public_key=" + kB + "\nendpoint=example.com:1\n", EINVAL},
        BadLine{"endpoint_v6_unbracketed", "public_key=" + kB + "\nendpoint=2001:db8::1:51820\n",
                EINVAL},
        BadLine{"endpoint_big_port", "public_key=" + kB + "\nendpoint=192.0.2.1:70000\n", EINVAL},
        BadLine{"allowed_ip_bits", "public_key=" + kB + "\nallowed_ip=192.0.2.0/33\n", EINVAL},
        BadLine{"allowed_ip_garbage", "public_key=" + kB + "\nallowed_ip=nope/8\n", EINVAL},
        BadLine{"keepalive_range", "public_key=" + kB + "\npersistent_keepalive_interval=70000\n",
                EINVAL},
        BadLine{"protocol_version_2", "public_key=" + kB + "\nprotocol_version=2\n", EINVAL},
        BadLine{"update_only_false", "public_key=" + kB + "\nupdate_only=false\n", EINVAL},
        BadLine{"psk_bad", "public_key=" + kB + "\npreshared_key=zzzz\n", EINVAL}),
    [](const auto& info) { return std::string(info.param.name); });

// The third line has no equals sign and would be refused if it were read, so success shows that
// parsing stops at the blank line.
TEST(Uapi, BlankLineEndsTheText) {
  auto plan = ParseSet("listen_port=1\n\ngarbage\n");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->listen_port, 1);
}

// preshared_key is written although the test sets none, and protocol_version has no field in the
// status at all. The prefixes come last, in the order they were given.
TEST(Uapi, FormatGetInStandardOrder) {
  DeviceStatus st;
  st.private_key = *ParseKeyHex(kA);
  st.listen_port = 51820;
  st.fwmark = 30320;
  PeerStatus p;
  p.public_key = *ParseKeyHex(kB);
  p.endpoint = "203.0.113.5:51820";
  p.last_handshake_sec = 1700000000;
  p.last_handshake_nsec = 5;
  p.tx_bytes = 10;
  p.rx_bytes = 20;
  p.persistent_keepalive = 25;
  p.allowed_ips = {*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
  st.peers.push_back(p);
  EXPECT_EQ(
      FormatGet(st),
      "private_key=" + kA + "\nlisten_port=51820\nfwmark=30320\npublic_key=" + kB +
          "\npreshared_key=" + std::string(64, '0') +
          "\nprotocol_version=1\nendpoint=203.0.113.5:51820\nlast_handshake_time_sec=1700000000\n"
          "last_handshake_time_nsec=5\ntx_bytes=10\nrx_bytes=20\npersistent_keepalive_interval=25\n"
          "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

TEST(AllowedIps, LongestPrefixWins) {
  AllowedIps<int> t;
  int a = 1, b = 2, c = 3;
  t.Insert(*Prefix::Parse("0.0.0.0/0"), &a);
  t.Insert(*Prefix::Parse("192.0.2.0/24"), &b);
  t.Insert(*Prefix::Parse("192.0.2.128/25"), &c);
  t.Insert(*Prefix::Parse("2001:db8::/32"), &b);
  const uint8_t x[] = {192, 0, 2, 200}, y[] = {192, 0, 2, 1}, z[] = {198, 51, 100, 1};
  EXPECT_EQ(t.Lookup(4, x), &c);
  EXPECT_EQ(t.Lookup(4, y), &b);
  EXPECT_EQ(t.Lookup(4, z), &a);
  // The bytes not listed are zero. Changing 0xb8 to 0xb9 flips the 32nd bit, the last one that the
  // /32 compares, so the lookup then finds nothing: the IPv4 default route doesn't serve IPv6.
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(t.Lookup(6, v6), &b);
  v6[3] = 0xb9;
  EXPECT_EQ(t.Lookup(6, v6), nullptr);
  t.RemoveOwner(&c);
  EXPECT_EQ(t.Lookup(4, x), &b);
  EXPECT_EQ(t.PrefixesOf(&b).size(), 2u);
  // A prefix moves to its newest owner.
  t.Insert(*Prefix::Parse("192.0.2.0/24"), &a);
  EXPECT_EQ(t.Lookup(4, y), &a);
  EXPECT_EQ(t.PrefixesOf(&b).size(), 1u);
}

}  // namespace
}  // namespace kelbo::wireguard
