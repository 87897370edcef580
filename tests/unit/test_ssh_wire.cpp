/*
 * Tests the SSH wire encoding helpers: Writer appends big-endian integers, length-prefixed strings
 * and mpints to a buffer, and Reader parses them back with bounds checks. Each test compares the
 * bytes or values read back and the reader's remaining count.
 */
#include <gtest/gtest.h>

#include "util/hex.hpp"
#include "util/ssh_wire.hpp"

using namespace tessaran;
using util::ssh_wire::Reader;
using util::ssh_wire::Writer;

namespace {
// Dereferences from_hex's result without checking it, so every literal passed in here must be
// valid hex.
Bytes hex(std::string_view h) { return *util::from_hex(h); }
}  // namespace

TEST(SshWire, WriterEncodings) {
  Writer w;
  w.u8(0xab);
  w.u32(0x01020304);
  w.u64(0x1122334455667788);
  w.string(std::string_view("ssh"));
  w.string(ByteView{});
  // Integers are fixed-width big-endian, and a string is a four-byte length and then its bytes, so
  // "ssh" becomes length 3 plus three bytes and the empty view becomes four zero bytes.
  EXPECT_EQ(util::to_hex(w.bytes()),
            "ab01020304112233445566778800000003737368"
            "00000000");
  EXPECT_TRUE(w.ok());
}

TEST(SshWire, MpintIsCanonicalAndNonNegative) {
  // The RFC 4251 examples, plus magnitudes handed in with leading zeros.
  const std::pair<const char*, const char*> cases[] = {
      {"", "00000000"},       {"00", "00000000"},         {"09a378f9b2e332a7", "0000000809a378f9b2e332a7"},
      {"80", "000000020080"}, {"000080", "000000020080"}, {"0001ff", "0000000201ff"},
  };
  // Leading zero bytes of the magnitude are dropped, and a zero byte is prepended when the top bit
  // of the first byte left is set, so 80 and 000080 both become length 2, bytes 00 80; reading
  // back yields the stripped magnitude.
  for (const auto& [magnitude, wire] : cases) {
    Writer w;
    w.mpint(hex(magnitude));
    EXPECT_EQ(util::to_hex(w.bytes()), wire) << magnitude;
    Reader r(w.bytes());
    auto back = r.mpint();
    ASSERT_TRUE(back) << wire;
    Bytes expect = hex(magnitude);
    while (!expect.empty() && expect[0] == 0) expect.erase(expect.begin());
    EXPECT_EQ(Bytes(back->begin(), back->end()), expect);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(SshWire, ReaderRefusesNonCanonicalMpints) {
  // A set top bit (negative), a lone zero byte, a needless leading zero, and a length past the end
  // of the data are all refused.
  for (const char* wire : {"0000000180", "00000002ff01", "0000000100", "000000020001", "00000003"}) {
    const Bytes b = hex(wire);
    Reader r(b);
    EXPECT_FALSE(r.mpint()) << wire;
    EXPECT_EQ(r.remaining(), b.size()) << wire;  // position unchanged
  }
}

// 13 bytes: text takes 6, leaving 7; each failed read below must leave the position where it was,
// as the remaining counts show.
TEST(SshWire, ReaderIsBoundedAndKeepsItsPlaceOnFailure) {
  const Bytes b = hex("0000000261620000ffffffff00");
  Reader r(b);
  auto s = r.text();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "ab");
  EXPECT_EQ(r.remaining(), 7u);
  EXPECT_FALSE(r.u64());  // only 7 left
  EXPECT_EQ(r.u8(), 0);
  EXPECT_FALSE(r.string());  // claims 0xffffff00 bytes
  EXPECT_EQ(r.remaining(), 6u);
  EXPECT_EQ(r.u32(), 0x00ffffffu);
  EXPECT_FALSE(r.raw(3));
  EXPECT_EQ(r.raw(2).value().size(), 2u);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.u8());
  EXPECT_FALSE(r.u32());

  Reader empty(ByteView{});
  EXPECT_FALSE(empty.string());
  EXPECT_EQ(empty.raw(0).value().size(), 0u);
}

TEST(SshWire, NestedStringsRoundTrip) {
  Writer inner;
  inner.string(std::string_view("alice"));
  inner.string(std::string_view(""));
  Writer outer;
  outer.string(inner.bytes());
  outer.u64(UINT64_MAX);
  Reader r(outer.bytes());
  auto list = r.string();
  ASSERT_TRUE(list);
  // The outer string's bytes are parsed again by a second Reader, which is how a nested list is
  // walked.
  Reader items(*list);
  EXPECT_EQ(items.text(), "alice");
  EXPECT_EQ(items.text(), "");
  EXPECT_TRUE(items.at_end());
  EXPECT_EQ(r.u64(), UINT64_MAX);
  EXPECT_TRUE(r.at_end());
}
