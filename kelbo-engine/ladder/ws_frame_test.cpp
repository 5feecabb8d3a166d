#include "kelbo-engine/ladder/ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kelbo-engine/ladder/upgrade.h"

namespace kelbo::ladder {
namespace {

// Hands out its bytes in chunks of a fixed size, then ends.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(const base::Context&, std::span<uint8_t> buf) override {
    if (at_ == data_.size()) return base::Fail(base::Error::With(EndOfStream{}, "EOF"));
    size_t n = std::min({chunk_, buf.size(), data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t at_ = 0;
};

std::string Header(uint8_t first, uint64_t len, bool long_form = false) {
  std::string h(1, static_cast<char>(first));
  if (len <= 125 && !long_form) {
    h.push_back(static_cast<char>(len));
  } else if (len <= 65535 && !long_form) {
    h += {static_cast<char>(126), static_cast<char>(len >> 8), static_cast<char>(len)};
  } else {
    h.push_back(static_cast<char>(127));
    for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>(len >> s));
  }
  return h;
}

std::vector<uint8_t> Unmask(const std::vector<uint8_t>& frame, size_t header) {
  std::vector<uint8_t> out(frame.begin() + static_cast<long>(header) + 4, frame.end());
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= frame[header + (i % 4)];
  return out;
}

TEST(WsFrame, LengthFormsAndMask) {
  struct Case {
    size_t len;
    uint8_t second;
    size_t header;
  };
  for (const Case& c : {Case{0, 0x80, 2}, Case{125, 0xFD, 2}, Case{126, 0xFE, 4},
                        Case{65535, 0xFE, 4}, Case{65536, 0xFF, 10}}) {
    std::vector<uint8_t> payload(c.len);
    for (size_t i = 0; i < c.len; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto f = wsFrame(kOpBinary, payload);
    SCOPED_TRACE(c.len);
    ASSERT_EQ(f.size(), c.header + 4 + c.len);
    EXPECT_EQ(f[0], 0x82);
    EXPECT_EQ(f[1], c.second);
    if (c.header == 4) {
      EXPECT_EQ((f[2] << 8) | f[3], static_cast<int>(c.len));
    }
    if (c.header == 10) {
      uint64_t n = 0;
      for (int i = 2; i < 10; ++i) n = (n << 8) | f[i];
      EXPECT_EQ(n, c.len);
    }
    EXPECT_EQ(Unmask(f, c.header), payload);
  }
  // A fresh mask for every frame.
  std::vector<uint8_t> p(16, 0);
  EXPECT_NE(wsFrame(kOpBinary, p), wsFrame(kOpBinary, p));
}

TEST(WsFrame, ReadsWhatItWritesAcrossChunks) {
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  auto f1 = wsFrame(kOpBinary, payload);
  auto f2 = wsFrame(kOpPing, std::vector<uint8_t>{1, 2, 3, 4});
  std::string bytes(f1.begin(), f1.end());
  bytes.append(f2.begin(), f2.end());
  bytes += Header(0x82, 3) + "abc";  // unmasked, as nodes send
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{100000}}) {
    ChunkSource src(bytes, chunk);
    BufReader br(src);
    auto ctx = base::Context::Background();
    auto a = wsRead(br, ctx);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->opcode, kOpBinary);
    EXPECT_EQ(a->payload, payload);
    auto b = wsRead(br, ctx);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->opcode, kOpPing);
    EXPECT_EQ(b->payload, (std::vector<uint8_t>{1, 2, 3, 4}));
    auto c = wsRead(br, ctx);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c->payload.begin(), c->payload.end()), "abc");
    auto end = wsRead(br, ctx);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is<EndOfStream>());
    EXPECT_EQ(end.error().message(), "EOF");
  }
}

TEST(WsFrame, RefusesHostileFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"final bit clear", Header(0x02, 3) + "abc", "message is fragmented"},
      {"continuation", Header(0x80, 3) + "abc", "message is fragmented"},
      {"one past a datagram", Header(0x82, 65536),
       "message of 65536 bytes is longer than a datagram"},
      {"2^63", Header(0x82, uint64_t{1} << 63),
       "message of 9223372036854775808 bytes is longer than a datagram"},
      {"all ones", Header(0x82, ~uint64_t{0}),
       "message of 18446744073709551615 bytes is longer than a datagram"},
      {"cut in the first two bytes", std::string(1, '\x82'), "unexpected EOF"},
      {"cut in the length", Header(0x82, 300).substr(0, 3), "unexpected EOF"},
      {"cut in the mask", std::string("\x82\x85") + "ab", "unexpected EOF"},
      {"cut in the payload", Header(0x82, 100) + "0123456789", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSource src(c.bytes, 3);
    BufReader br(src);
    auto f = wsRead(br, base::Context::Background());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.error);
  }
}

TEST(WsFrame, SixteenBitLengthOfSmallValueIsAccepted) {
  // Not the shortest form, but a valid one.
  ChunkSource src(Header(0x82, 5, true) + "hello", 64);
  BufReader br(src);
  auto f = wsRead(br, base::Context::Background());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), 5u);
}

// Hands out all its bytes in one read; any read after that is an error, standing for a read
// that would wait for the node.
class OnceSource : public ByteSource {
 public:
  explicit OnceSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(const base::Context&, std::span<uint8_t> buf) override {
    if (done_) return base::Fail("read again");
    done_ = true;
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    return n;
  }

 private:
  std::string data_;
  bool done_ = false;
};

TEST(WsFrame, FrameBufferedOnlyWhenReadingCannotWait) {
  // The relay hands the frames read so far on before a read that could wait: a frame said to
  // be buffered while part of it is missing would hold them back until the node sends more.
  std::vector<uint8_t> odd(301);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::string odd_text(odd.begin(), odd.end());
  const auto masked_long = wsFrame(kOpBinary, odd);
  const auto masked_short = wsFrame(kOpBinary, std::vector<uint8_t>{9, 8, 7, 6, 5});
  struct Case {
    const char* name;
    std::string frame;
    std::string payload;
  };
  const Case cases[] = {
      {"short, unmasked", Header(0x82, 3) + "abc", "abc"},
      {"short, masked", std::string(masked_short.begin(), masked_short.end()),
       std::string("\x09\x08\x07\x06\x05")},
      {"16-bit length, unmasked", Header(0x82, 301) + odd_text, odd_text},
      {"16-bit length, masked", std::string(masked_long.begin(), masked_long.end()), odd_text},
      {"64-bit length", Header(0x82, 4, true) + "wxyz", "wxyz"},
      {"empty", Header(0x82, 0), ""},
  };
  const std::string lead = Header(0x82, 1) + "x";
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.frame.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", first " + std::to_string(cut) + " bytes");
      OnceSource src(lead + c.frame.substr(0, cut));
      BufReader br(src);
      auto ctx = base::Context::Background();
      Frame f;
      // A payload longer than the next one: the reused storage must not leak into it.
      f.payload.assign(400, 0xEE);
      ASSERT_TRUE(wsReadInto(br, ctx, f));
      ASSERT_EQ(std::string(f.payload.begin(), f.payload.end()), "x");
      f.payload.assign(400, 0xEE);
      const bool whole = cut == c.frame.size();
      ASSERT_EQ(FrameBuffered(br), whole);
      if (!whole) continue;
      auto st = wsReadInto(br, ctx, f);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), c.payload);
      EXPECT_FALSE(FrameBuffered(br));
    }
  }
}

TEST(BufReader, LinesThenFrameBytesStayBuffered) {
  ChunkSource src("HTTP/1.1 101 OK\r\nA: b\r\n\r\n" + Header(0x82, 2) + "hi", 1000);
  BufReader br(src);
  auto ctx = base::Context::Background();
  EXPECT_EQ(*br.ReadLine(ctx), "HTTP/1.1 101 OK");
  EXPECT_EQ(*br.ReadLine(ctx), "A: b");
  EXPECT_EQ(*br.ReadLine(ctx), "");
  auto f = wsRead(br, ctx);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), "hi");
}

TEST(BufReader, RefusesALineLongerThanTheBuffer) {
  ChunkSource src(std::string(BufReader::kSize + 10, 'a') + "\n", 4096);
  BufReader br(src);
  auto line = br.ReadLine(base::Context::Background());
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "the answer's header is too long");
}

TEST(Upgrade, AcceptValueOfTheProtocolExample) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Upgrade, RequestHeadAndControlCharacters) {
  auto req = UpgradeRequest("192.0.2.1:443", "tok", "KEY");
  ASSERT_TRUE(req);
  EXPECT_EQ(*req,
            "GET /wg HTTP/1.1\r\nHost: 192.0.2.1:443\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer tok\r\n\r\n");
  const std::string bads[] = {"tok\r\nX-Evil: 1", "tok\n", "t\x01", "t\x7f",
                              std::string("t\0k", 3)};
  for (const std::string& bad : bads) {
    auto r = UpgradeRequest("192.0.2.1:443", bad, "KEY");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("control character"), std::string::npos);
  }
  auto r = UpgradeRequest("192.0.2.1:443\r\nX: y", "tok", "KEY");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("address"), std::string::npos);
}

}  // namespace
}  // namespace kelbo::ladder
